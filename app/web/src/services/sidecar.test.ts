import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The bridge is faked at its one seam; the real shell module runs on top of it.
const world = vi.hoisted(() => {
  type Message = { event: string; payload: unknown }
  type Request = { id: string; cmd: string; params: Record<string, unknown> }

  class FakeProgram {
    readonly lines: string[] = []
    writeError: string | null = null
    /** Answers each request; by default the program behaves like the real one. */
    responder: ((req: Request, program: FakeProgram) => void) | null = null
    constructor(
      readonly pid: number,
      readonly spawnArgs: Record<string, unknown>,
      readonly channel: { onmessage: (m: Message) => void },
    ) {}
    get env(): Record<string, string> {
      return (this.spawnArgs.options as { env: Record<string, string> }).env
    }
    get requests(): Request[] {
      return this.lines.map((l) => JSON.parse(l) as Request)
    }
    get last(): Request {
      return this.requests[this.requests.length - 1]
    }
    out(text: string) {
      this.channel.onmessage({ event: 'Stdout', payload: text })
    }
    send(message: unknown) {
      this.out(JSON.stringify(message) + '\n')
    }
    reply(id: string, data: unknown = null) {
      this.send({ type: 'reply', id, ok: true, data })
    }
    event(event: string, data?: unknown) {
      this.send({ type: 'event', event, ...(data === undefined ? {} : { data }) })
    }
    exit(code: number | null, signal: number | null = null) {
      this.channel.onmessage({ event: 'Terminated', payload: { code, signal } })
    }
  }

  const state = {
    programs: [] as FakeProgram[],
    calls: [] as string[],
    failModelDir: null as unknown,
    failSpawn: null as string | null,
    autoAnswer: true,
    FakeProgram,
  }

  function standardAnswer(req: Request, p: FakeProgram) {
    if (req.cmd === 'init') {
      p.event('engine_loading')
      p.event('engine_ready')
      p.reply(req.id)
    } else if (req.cmd === 'detect_devices') {
      p.reply(req.id, { devices: [{ id: 'cpu', name: 'CPU', available: true }] })
    } else if (req.cmd === 'shutdown') {
      p.event('shutting_down')
      p.reply(req.id)
    }
  }

  async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    state.calls.push(cmd)
    await Promise.resolve()
    switch (cmd) {
      case 'get_model_dir':
        if (state.failModelDir) throw state.failModelDir
        return '/opt/lumora/model-weights'
      case 'get_sidecar_binary_path':
        return '/opt/lumora/sidecar-dist/omr-sidecar-aarch64-apple-darwin'
      case 'plugin:shell|spawn': {
        if (state.failSpawn) throw state.failSpawn
        const p = new FakeProgram(4000 + state.programs.length, args, args.onEvent as never)
        state.programs.push(p)
        return p.pid
      }
      case 'plugin:shell|stdin_write': {
        const p = state.programs.find((x) => x.pid === args.pid)!
        if (p.writeError) throw p.writeError
        const line = args.buffer as string
        p.lines.push(line.slice(0, -1))
        const req = JSON.parse(line) as Request
        queueMicrotask(() => {
          if (p.responder) p.responder(req, p)
          else if (state.autoAnswer) standardAnswer(req, p)
        })
        return null
      }
    }
    throw `unexpected command ${cmd}`
  }

  return { state, invoke }
})

vi.mock('../platform/core', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => world.invoke(cmd, args),
  Channel: class {
    constructor(public onmessage: (m: unknown) => void) {}
  },
}))

import { SidecarClient, sidecar } from './sidecar'

const programs = () => world.state.programs
const flush = () => vi.advanceTimersByTimeAsync(0)

let client: SidecarClient
let warn: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  vi.useFakeTimers()
  Object.assign(world.state, { programs: [], calls: [], failModelDir: null, failSpawn: null, autoAnswer: true })
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
  client = new SidecarClient()
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

async function readyClient(device = 'cpu') {
  await client.init(device)
  expect(client.status.state).toBe('ready')
  return programs()[programs().length - 1]
}

describe('start and wire format', () => {
  it('exists once per page, idle until started', () => {
    expect(sidecar).toBeInstanceOf(SidecarClient)
    expect({ ...sidecar.status }).toEqual({ state: 'idle', message: '' })
    expect({ ...sidecar.progress }).toEqual({ stage: '', progress: 0, message: '' })
  })

  it('spawns the table entry with the model directory and device, then sends req_1 "init"', async () => {
    const p = await readyClient('cuda')
    expect(world.state.calls.slice(0, 3)).toEqual(['get_model_dir', 'get_sidecar_binary_path', 'plugin:shell|spawn'])
    expect(p.spawnArgs.program).toBe('omr-sidecar-bin')
    expect(p.spawnArgs.args).toEqual([])
    expect(p.spawnArgs.options).toEqual({ env: { OMR_DEVICE: 'cuda', OMR_MODEL_DIR: '/opt/lumora/model-weights' } })
    expect(p.lines[0]).toBe('{"id":"req_1","cmd":"init","params":{}}')
    expect(p.lines[0]).toHaveLength(39)
    expect(client.status.message).toBe('引擎就绪')
  })

  it('writes text outside ASCII as characters and keeps counting after a restart', async () => {
    const first = await readyClient()
    first.responder = (req, p) => p.reply(req.id, { pages: [] })
    await client.prepareFiles(['/乐谱/第一页.png'])
    expect(first.lines[1]).toBe('{"id":"req_2","cmd":"prepare_files","params":{"file_paths":["/乐谱/第一页.png"]}}')
    first.exit(0)
    await client.init('')
    const second = programs()[1]
    expect(second.env).toEqual({ OMR_MODEL_DIR: '/opt/lumora/model-weights' })
    expect(second.requests[0].id).toBe('req_3')
  })

  it.each([
    ['a text', 'unknown path', '启动失败: unknown path'],
    ['an error object', new TypeError('bridge gone'), '启动失败: TypeError: bridge gone'],
  ])('a native command failing with %s leaves "error" with the start failure and fails init', async (_k, failure, message) => {
    world.state.failModelDir = failure
    await expect(client.init('cpu')).rejects.toBe(failure)
    expect({ ...client.status }).toEqual({ state: 'error', message })
    expect(client.child).toBeNull()
  })

  it('a missing program file fails the start the same way', async () => {
    world.state.failSpawn = 'failed to start /opt/x: No such file or directory (os error 2)'
    await expect(client.detectDevices()).rejects.toMatch(/No such file/)
    expect(client.status.message).toBe('启动失败: failed to start /opt/x: No such file or directory (os error 2)')
  })
})

describe('standard output', () => {
  const messages = [
    { type: 'event', event: 'engine_loading' },
    { type: 'progress', stage: 'recognizing', progress: 0.5, message: '第 1 页' },
  ]
  const whole = messages.map((m) => JSON.stringify(m) + '\n').join('')
  const cases: [string, string[]][] = [
    ['one piece holding several lines', [whole]],
    ['pieces that break inside a line', [whole.slice(0, 7), whole.slice(7, 50), whole.slice(50)]],
    ['CRLF line ends and blank lines', [whole.replaceAll('\n', '\r\n').replace('\r\n', '\r\n\r\n   \n')]],
  ]
  it.each(cases)('%s yields the same messages', async (_name, pieces) => {
    const p = await readyClient()
    const seen: unknown[] = []
    const original = client.handleMessage.bind(client)
    client.handleMessage = (m) => {
      seen.push(m)
      original(m)
    }
    for (const piece of pieces) p.out(piece)
    expect(seen).toEqual(messages)
    expect(client.status.state).toBe('loading')
    expect(client.progress.message).toBe('第 1 页')
    expect(warn).not.toHaveBeenCalled()
  })

  it('warns about a line that is not JSON, or whose value fails, and goes on', async () => {
    const p = await readyClient()
    p.out('loading weights 50%\nnull\n[1,2]\n{"type":"event","event":"engine_loading"}\n')
    expect(warn.mock.calls).toEqual([
      ['[sidecar] 非 JSON 输出:', 'loading weights 50%'],
      ['[sidecar] 非 JSON 输出:', 'null'],
    ])
    expect(client.status.state).toBe('loading')
  })

  it('holds an unfinished last line until its line feed comes', async () => {
    const p = await readyClient()
    p.out('{"type":"event","event":"shutting_down"}')
    expect(client.status.state).toBe('ready')
    p.out('\n')
    expect({ ...client.status }).toEqual({ state: 'stopped', message: '已关闭' })
  })

  it('an "error" message is only logged; Error events set the error state', async () => {
    const p = await readyClient()
    p.send({ type: 'error', error: 'boom' })
    expect(client.status.state).toBe('ready')
    p.channel.onmessage({ event: 'Error', payload: 'failed to read output' })
    expect({ ...client.status }).toEqual({ state: 'error', message: 'failed to read output' })
  })
})

describe('requests', () => {
  it('matches replies that come in the opposite order', async () => {
    const p = await readyClient()
    world.state.autoAnswer = false
    const a = client.ping()
    const b = client.getStorageInfo()
    await flush()
    const [ra, rb] = p.requests.slice(1)
    p.reply(rb.id, 'storage')
    p.reply(ra.id, 'pong')
    await expect(a).resolves.toBe('pong')
    await expect(b).resolves.toBe('storage')
  })

  it('fails with the reply error, or "未知错误" when it is absent or empty', async () => {
    const p = await readyClient()
    p.responder = (req, prog) => prog.send({ type: 'reply', id: req.id, ok: false, ...(req.cmd === 'ping' ? {} : { error: '' }) })
    await expect(client.ping()).rejects.toBe('未知错误')
    await expect(client.openInApp('/tmp/a.musicxml')).rejects.toBe('未知错误')
    p.responder = (req, prog) => prog.send({ type: 'reply', id: req.id, ok: false, error: '文件不存在' })
    await expect(client.prepareFiles(['/x.png'])).rejects.toBe('文件不存在')
  })

  it('times out after 30 s; a late reply changes nothing', async () => {
    const p = await readyClient()
    world.state.autoAnswer = false
    const waiting = client.ping()
    const failed = expect(waiting).rejects.toBe('命令 ping 超时 (30000ms)')
    await vi.advanceTimersByTimeAsync(30000)
    await failed
    expect(client.pending.size).toBe(0)
    const before = { ...client.status }
    p.reply(p.last.id, 'late')
    expect({ ...client.status }).toEqual(before)
    expect(warn).not.toHaveBeenCalled()
  })

  it('a failed write fails the request with the plug-in text and leaves pending', async () => {
    const p = await readyClient()
    p.writeError = 'Broken pipe (os error 32)'
    await expect(client.ping()).rejects.toBe('写入失败: Broken pipe (os error 32)')
    expect(client.pending.size).toBe(0)
  })

  it('without a program a request fails at once and uses no id', async () => {
    await expect(client.send('ping')).rejects.toBe('sidecar 未启动')
    await expect(client.ping()).rejects.toThrow('sidecar 未启动')
    expect(client.reqCounter).toBe(0)
  })

  it('an exit with two waiting requests fails both and shows the exit text', async () => {
    const p = await readyClient()
    world.state.autoAnswer = false
    const a = client.ping()
    const b = client.prepareFiles(['/a.pdf'])
    await flush()
    p.exit(1)
    await expect(a).rejects.toBe('sidecar 进程已退出')
    await expect(b).rejects.toBe('sidecar 进程已退出')
    expect({ ...client.status }).toEqual({ state: 'stopped', message: '进程退出 (code=1, signal=null)' })
    expect(client.child).toBeNull()
  })
})

describe('init and detectDevices by state', () => {
  it('"ready": sends nothing and completes', async () => {
    const p = await readyClient()
    await client.init('cpu')
    expect(p.lines).toHaveLength(1)
    expect(programs()).toHaveLength(1)
  })

  it.each(['running', 'loading'] as const)('"%s": sends "init" again without a restart', async (state) => {
    const p = await readyClient()
    client.status.state = state
    await client.init('cuda')
    expect(programs()).toHaveLength(1)
    expect(p.requests.map((r) => r.cmd)).toEqual(['init', 'init'])
  })

  it.each(['stopped', 'error'] as const)('"%s": starts a new program with the device', async (state) => {
    await readyClient()
    client.status.state = state
    await client.init('mps')
    expect(programs()).toHaveLength(2)
    expect(programs()[1].env.OMR_DEVICE).toBe('mps')
  })

  it('a failed "init" request sets the init failure', async () => {
    world.state.autoAnswer = false
    const done = client.init('cpu')
    const failed = expect(done).rejects.toBe('命令 init 超时 (30000ms)')
    await vi.advanceTimersByTimeAsync(30000)
    await failed
    expect({ ...client.status }).toEqual({ state: 'error', message: '引擎初始化失败: 命令 init 超时 (30000ms)' })
    programs()[0].event('engine_ready')
    expect(client.status.state).toBe('ready')
  })

  it('detectDevices with no program starts one without OMR_DEVICE and stays "running"', async () => {
    const data = await client.detectDevices()
    expect(data.devices[0].id).toBe('cpu')
    expect(programs()[0].env).toEqual({ OMR_MODEL_DIR: '/opt/lumora/model-weights' })
    expect(programs()[0].requests.map((r) => r.cmd)).toEqual(['detect_devices'])
    expect({ ...client.status }).toEqual({ state: 'running', message: '引擎已启动，等待就绪…' })
  })

  it('a second init during a start finds no program; the first start still ends running', async () => {
    world.state.autoAnswer = false
    const first = client.detectDevices()
    const second = client.init('cpu')
    const statusAtFailure = second.catch((e) => [e, { ...client.status }])
    expect(await statusAtFailure).toEqual(['sidecar 未启动', { state: 'error', message: '引擎初始化失败: sidecar 未启动' }])
    await flush()
    expect(client.status.state).toBe('running')
    programs()[0].reply(programs()[0].last.id, { devices: [] })
    await first
  })
})

describe('recognize', () => {
  it('fails before sending when the engine is not ready', async () => {
    const p = await readyClient()
    client.status.state = 'loading'
    await expect(client.recognize(['/p1.png'])).rejects.toThrow('引擎未就绪，请先初始化')
    expect(p.lines).toHaveLength(1)
    expect(client.progress.stage).toBe('')
  })

  it('each progress message renews the deadline; completion sets 1 and "识别完成"', async () => {
    const p = await readyClient()
    world.state.autoAnswer = false
    const done = client.recognize(['/p1.png', '/p2.png'])
    await flush()
    expect(p.last.params).toEqual({ image_paths: ['/p1.png', '/p2.png'], title: '', beam_size: 1 })
    expect({ ...client.progress }).toEqual({ stage: 'recognizing', progress: 0, message: '识别中…' })
    await vi.advanceTimersByTimeAsync(25000)
    p.send({ type: 'progress', stage: 'recognizing', progress: 0.5, message: '1/2' })
    await vi.advanceTimersByTimeAsync(25000)
    p.send({ type: 'progress', stage: 'recognizing', progress: 1, message: '2/2' })
    await vi.advanceTimersByTimeAsync(25000)
    p.reply(p.last.id, { xml_content: '<score-partwise/>', num_pages: 2, title: 'T', num_systems: 1, num_measures: 4, elapsed_sec: 75 })
    await expect(done).resolves.toMatchObject({ num_pages: 2, title: 'T' })
    expect({ ...client.progress }).toEqual({ stage: 'recognizing', progress: 1, message: '识别完成' })
  })

  it('30 s of silence after the last progress times it out; progress keeps its values', async () => {
    const p = await readyClient()
    world.state.autoAnswer = false
    const done = client.recognize(['/p1.png'], { title: '标题', beamSize: 4 })
    const failed = expect(done).rejects.toBe('命令 recognize 超时 (30000ms)')
    await flush()
    expect(p.last.params).toEqual({ image_paths: ['/p1.png'], title: '标题', beam_size: 4 })
    await vi.advanceTimersByTimeAsync(20000)
    p.send({ type: 'progress', stage: 'recognizing', progress: 0.3, message: '第 1 页' })
    await vi.advanceTimersByTimeAsync(29999)
    expect(client.pending.size).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    await failed
    expect({ ...client.progress }).toEqual({ stage: 'recognizing', progress: 0.3, message: '第 1 页' })
  })

  it('progress does not renew other requests', async () => {
    const p = await readyClient()
    world.state.autoAnswer = false
    const waiting = client.ping()
    const failed = expect(waiting).rejects.toBe('命令 ping 超时 (30000ms)')
    await vi.advanceTimersByTimeAsync(20000)
    p.send({ type: 'progress', stage: 's', progress: 0.1, message: 'm' })
    await vi.advanceTimersByTimeAsync(10000)
    await failed
  })
})

describe('shutdown', () => {
  it('with no program does nothing', async () => {
    client.status.state = 'error'
    client.status.message = 'x'
    await client.shutdown()
    expect({ ...client.status }).toEqual({ state: 'error', message: 'x' })
    expect(world.state.calls).toEqual([])
  })

  it('with a silent program completes after 30 s with "stopped"', async () => {
    await readyClient()
    world.state.autoAnswer = false
    let finished = false
    const done = client.shutdown().then(() => (finished = true))
    await vi.advanceTimersByTimeAsync(29999)
    expect(finished).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect({ ...client.status }).toEqual({ state: 'stopped', message: '已关闭' })
    expect(client.child).toBeNull()
  })

  it("the let-go program's exit and late output never touch the next program", async () => {
    const old = await readyClient()
    await client.shutdown()
    await client.init('cpu')
    const next = programs()[1]
    expect(client.child?.pid).toBe(next.pid)
    world.state.autoAnswer = false
    const waiting = client.ping()
    await flush()
    old.event('engine_loading')
    old.send({ type: 'reply', id: next.last.id, ok: true, data: 'from the old program' })
    old.exit(0)
    expect({ ...client.status }).toEqual({ state: 'ready', message: '引擎就绪' })
    expect(client.child?.pid).toBe(next.pid)
    expect(client.pending.size).toBe(1)
    next.reply(next.last.id, 'pong')
    await expect(waiting).resolves.toBe('pong')
  })
})
