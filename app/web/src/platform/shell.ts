// The page side of the child-process plug-in: programs named by their permission-table entry.
import { Channel, invoke } from './core'

export type IOPayload = string | Uint8Array

export interface SpawnOptions {
  /** Variables set over the application's environment; only those the program's entry lists. */
  env?: Record<string, string>
  /** "raw" delivers output as bytes in chunks as read; otherwise text lines with their line ends. */
  encoding?: string
}

export interface TerminatedPayload {
  code: number | null
  signal: number | null
}

export interface ChildProcess<O extends IOPayload> extends TerminatedPayload {
  stdout: O
  stderr: O
}

type CommandEvent =
  | { event: 'Stdout'; payload: string | number[] }
  | { event: 'Stderr'; payload: string | number[] }
  | { event: 'Error'; payload: string }
  | { event: 'Terminated'; payload: TerminatedPayload }

type Listener<T> = (arg: T) => void

/** A small typed emitter: `on` returns the emitter for chaining. */
export class EventEmitter<E extends Record<string, unknown>> {
  private listeners: { [K in keyof E]?: Listener<E[K]>[] } = {}

  on<K extends keyof E>(event: K, listener: Listener<E[K]>): this {
    ;(this.listeners[event] ??= []).push(listener)
    return this
  }

  off<K extends keyof E>(event: K, listener: Listener<E[K]>): this {
    this.listeners[event] = this.listeners[event]?.filter((l) => l !== listener)
    return this
  }

  removeAllListeners(): this {
    this.listeners = {}
    return this
  }

  emit<K extends keyof E>(event: K, arg: E[K]): void {
    for (const listener of this.listeners[event] ?? []) listener(arg)
  }
}

/** A running program. */
export class Child {
  constructor(readonly pid: number) {}

  /** Writes to the program's standard input; resolves once written. */
  async write(data: IOPayload): Promise<void> {
    await invoke('plugin:shell|stdin_write', {
      pid: this.pid,
      buffer: typeof data === 'string' ? data : Array.from(data),
    })
  }

  async kill(): Promise<void> {
    await invoke('plugin:shell|kill', { pid: this.pid })
  }
}

export class Command<O extends IOPayload = string> extends EventEmitter<{
  close: TerminatedPayload
  error: string
}> {
  readonly stdout = new EventEmitter<{ data: O }>()
  readonly stderr = new EventEmitter<{ data: O }>()

  private constructor(
    private readonly program: string,
    private readonly args: string[],
    private readonly options: SpawnOptions & { sidecar?: boolean },
  ) {
    super()
  }

  /** A program by the "name" of its permission-table entry. */
  static create(program: string, args: string | string[] = [], options?: SpawnOptions): Command<string> {
    return new Command<string>(program, typeof args === 'string' ? [args] : args, { ...options })
  }

  /** A side-car binary shipped beside the executable, by its entry name. */
  static sidecar(program: string, args: string | string[] = [], options?: SpawnOptions): Command<string> {
    return new Command<string>(program, typeof args === 'string' ? [args] : args, { ...options, sidecar: true })
  }

  private decode(payload: string | number[]): O {
    return (typeof payload === 'string' ? payload : new Uint8Array(payload)) as O
  }

  /** Starts the program; its output and end arrive as events, in the order they happened. */
  async spawn(): Promise<Child> {
    const onEvent = new Channel<CommandEvent>((message) => {
      switch (message.event) {
        case 'Stdout':
          this.stdout.emit('data', this.decode(message.payload))
          break
        case 'Stderr':
          this.stderr.emit('data', this.decode(message.payload))
          break
        case 'Error':
          this.emit('error', message.payload)
          break
        case 'Terminated':
          this.emit('close', message.payload)
          break
      }
    })
    const pid = await invoke<number>('plugin:shell|spawn', {
      program: this.program,
      args: this.args,
      options: this.options,
      onEvent,
    })
    return new Child(pid)
  }

  /** Runs the program to its end and gives its exit and whole output. */
  async execute(): Promise<ChildProcess<O>> {
    const result = await invoke<{
      code: number | null
      signal: number | null
      stdout: string | number[]
      stderr: string | number[]
    }>('plugin:shell|execute', { program: this.program, args: this.args, options: this.options })
    return {
      code: result.code,
      signal: result.signal,
      stdout: this.decode(result.stdout),
      stderr: this.decode(result.stderr),
    }
  }
}

/** Shows a web, mail or telephone address with the system's default handler. */
export async function open(path: string): Promise<void> {
  await invoke('plugin:shell|open', { path })
}
