// An in-memory stand-in for the fs, path, dialog and shell page interfaces, for tests that
// replace those modules with vi.mock. Imports nothing of the real platform modules.

export const APP_DATA = '/home/u/.local/share/com.lumora.omr'
export const TEMP = '/tmp'
export const HISTORY_FILE = `${APP_DATA}/db/history.json`
export const ERROR_LOG = `${APP_DATA}/history/error.log`

type Gate = { promise: Promise<void>; open: () => void }

function gate(): Gate {
  let open!: () => void
  const promise = new Promise<void>((resolve) => (open = resolve))
  return { promise, open }
}

export const memory = {
  files: new Map<string, string | Uint8Array>(),
  dirs: new Set<string>(),
  /** Every call, as "<op> <path>", in order. */
  calls: [] as string[],
  /** Paths whose read fails with the given error. */
  readErrors: new Map<string, unknown>(),
  /** Paths whose writes fail with the given error. */
  writeErrors: new Map<string, unknown>(),
  /** While set, writes wait for it before they land. */
  writeGate: undefined as Gate | undefined,
  /** Answers of the dialogs, taken in order. */
  saveAnswers: [] as (string | null)[],
  messageAnswers: [] as string[],
  dialogCalls: [] as { cmd: 'save' | 'message'; args: unknown[] }[],
  executed: [] as { program: string; args: string[]; options: unknown }[],
}

export function resetMemory(): void {
  memory.files.clear()
  memory.dirs.clear()
  memory.dirs.add('/')
  memory.dirs.add(APP_DATA)
  memory.dirs.add(TEMP)
  memory.calls.length = 0
  memory.readErrors.clear()
  memory.writeErrors.clear()
  memory.writeGate = undefined
  memory.saveAnswers.length = 0
  memory.messageAnswers.length = 0
  memory.dialogCalls.length = 0
  memory.executed.length = 0
}

/** Holds every write until the returned function is called. */
export function holdWrites(): () => void {
  const g = gate()
  memory.writeGate = g
  return () => {
    memory.writeGate = undefined
    g.open()
  }
}

// A file's inode number follows its content value: a write, or a test setting other content,
// gives the file a new one.
const inodes = new Map<string | Uint8Array, number>()
function inodeOf(content: string | Uint8Array): number {
  if (!inodes.has(content)) inodes.set(content, inodes.size + 1)
  return inodes.get(content)!
}

export function bytes(path: string): Uint8Array | undefined {
  const content = memory.files.get(path)
  return typeof content === 'string' ? new TextEncoder().encode(content) : content
}

export function text(path: string): string | undefined {
  const content = memory.files.get(path)
  return typeof content === 'string' ? content : content && new TextDecoder().decode(content)
}

function parent(path: string): string {
  const i = path.lastIndexOf('/')
  return i <= 0 ? '/' : path.slice(0, i)
}

function resolve(path: string, options?: { baseDir?: number }): string {
  if (options?.baseDir === 12) return `${TEMP}/${path}`
  if (options?.baseDir === 14) return `${APP_DATA}/${path}`
  return path
}

// Each operation yields once, so unsynchronised callers interleave as they would on the bridge.
const tick = () => new Promise<void>((r) => setTimeout(r, 0))

async function write(op: string, path: string, content: string | Uint8Array, options?: { baseDir?: number }) {
  const full = resolve(path, options)
  memory.calls.push(`${op} ${full}`)
  await tick()
  if (memory.writeGate) await memory.writeGate.promise
  const error = memory.writeErrors.get(full)
  if (error !== undefined) throw error
  if (!memory.dirs.has(parent(full))) throw `failed to open file at path: ${full} with error: No such file or directory (os error 2)`
  memory.files.set(full, content)
}

export const fsModule = {
  BaseDirectory: { Document: 6, Download: 7, Temp: 12, AppData: 14 },
  async exists(path: string, options?: { baseDir?: number }): Promise<boolean> {
    const full = resolve(path, options)
    memory.calls.push(`exists ${full}`)
    await tick()
    return memory.files.has(full) || memory.dirs.has(full)
  },
  async mkdir(path: string, options?: { recursive?: boolean }): Promise<void> {
    memory.calls.push(`mkdir ${path}`)
    await tick()
    if (!options?.recursive && !memory.dirs.has(parent(path))) throw `No such file or directory: ${path}`
    for (let p = path; p !== '/'; p = parent(p)) memory.dirs.add(p)
  },
  async stat(path: string): Promise<{ isFile: boolean; isDirectory: boolean; size: number; mtime: number; dev: number; ino: number }> {
    memory.calls.push(`stat ${path}`)
    await tick()
    const content = memory.files.get(path)
    if (content === undefined) throw `failed to stat ${path}: No such file or directory`
    return { isFile: true, isDirectory: false, size: bytes(path)!.length, mtime: 0, dev: 1, ino: inodeOf(content) }
  },
  async readTextFileBytes(path: string, options?: { baseDir?: number }): Promise<Uint8Array> {
    const full = resolve(path, options)
    memory.calls.push(`read ${full}`)
    await tick()
    const error = memory.readErrors.get(full)
    if (error !== undefined) throw error
    const content = bytes(full)
    if (content === undefined) throw `failed to open file at path: ${full} with error: No such file or directory (os error 2)`
    return content
  },
  async readTextFile(path: string, options?: { baseDir?: number }): Promise<string> {
    return new TextDecoder().decode(await fsModule.readTextFileBytes(path, options))
  },
  writeTextFile: (path: string, content: string | Uint8Array, options?: { baseDir?: number }) =>
    write('write', path, content, options),
  writeFile: (path: string, content: Uint8Array, options?: { baseDir?: number }) => write('write', path, content, options),
}

export const pathModule = {
  BaseDirectory: { Temp: 12, AppData: 14 },
  appDataDir: async () => APP_DATA,
  tempDir: async () => TEMP,
  join: async (...parts: string[]) => parts.join('/').replace(/\/+/g, '/'),
}

export const dialogModule = {
  async save(...args: unknown[]): Promise<string | null> {
    memory.dialogCalls.push({ cmd: 'save', args })
    await tick()
    return memory.saveAnswers.shift() ?? null
  },
  async message(...args: unknown[]): Promise<string> {
    memory.dialogCalls.push({ cmd: 'message', args })
    await tick()
    return memory.messageAnswers.shift() ?? 'Cancel'
  },
}

export const shellModule = {
  Command: {
    create(program: string, args: string[] = [], options: unknown = {}) {
      return {
        async execute() {
          memory.executed.push({ program, args, options })
          await tick()
          return { code: 0, signal: null, stdout: '', stderr: '' }
        },
      }
    },
  },
}
