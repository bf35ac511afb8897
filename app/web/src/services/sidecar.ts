// The one client of the recognition program: starts it, speaks its JSON-lines protocol over
// stdin/stdout, and keeps the engine state and recognition progress that the views show.
import { reactive } from 'vue'
import { invoke } from '../platform/core'
import { Command, type Child, type TerminatedPayload } from '../platform/shell'
import type { PageItem, RecognitionResult } from '../types'

export type { PageItem, RecognitionResult }

export const SIDECAR_REQUEST_TIMEOUT_MS = 30000

export interface SidecarRequest {
  id: string
  cmd: string
  params: Record<string, unknown>
}

export type SidecarMessage =
  | { type: 'event'; event: string; data?: Record<string, unknown> }
  | { type: 'progress'; stage: string; progress: number; message: string }
  | { type: 'reply'; id: string; ok: boolean; data?: unknown; error?: string }
  | { type: 'error'; error: string }

export interface DeviceInfo {
  id: string
  name: string
  available: boolean
}

export type EngineState = 'idle' | 'spawning' | 'running' | 'loading' | 'ready' | 'stopped' | 'error'

export interface EngineStatus {
  state: EngineState
  message: string
}

export interface EngineProgress {
  stage: string
  progress: number
  message: string
}

export interface RecognizeOptions {
  title?: string
  beamSize?: number
}

interface PendingRequest {
  resolve: (data: unknown) => void
  reject: (reason: unknown) => void
  /** Set for "recognize": the program's progress shows it is still working, so the wait starts again. */
  renew?: () => void
}

/** One started program; handlers attached to it act only while it is the client's current program. */
interface Program {
  child: Child | null
  exited: boolean
}

/** A failure as the status shows it: a text unchanged, an error object as "<kind>: <message>". */
function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  if (e instanceof Error) return `${e.name}: ${e.message}`
  return String(e)
}

export class SidecarClient {
  child: Child | null = null
  reqCounter = 0
  pending = new Map<string, PendingRequest>()
  stdoutBuffer = ''
  readonly status: EngineStatus = reactive<EngineStatus>({ state: 'idle', message: '' })
  readonly progress: EngineProgress = reactive<EngineProgress>({ stage: '', progress: 0, message: '' })

  private program: Program | null = null

  get isReady(): boolean {
    return this.status.state === 'ready'
  }

  get isRunning(): boolean {
    const s = this.status.state
    return s === 'spawning' || s === 'running' || s === 'loading' || s === 'ready'
  }

  nextId(): string {
    this.reqCounter += 1
    return `req_${this.reqCounter}`
  }

  private setStatus(state: EngineState, message: string): void {
    this.status.state = state
    this.status.message = message
  }

  async spawn(env?: Record<string, string>): Promise<void> {
    if (this.isRunning) return
    this.setStatus('spawning', '启动推理引擎…')
    try {
      const modelDir = await invoke<string>('get_model_dir')
      const sidecarPath = await invoke<string>('get_sidecar_binary_path')
      const fullEnv: Record<string, string> = { ...(env ?? {}), OMR_MODEL_DIR: modelDir }

      console.log('[sidecar] Production mode spawn')
      console.log('[sidecar] modelDir:', modelDir)
      console.log('[sidecar] sidecarPath:', sidecarPath)
      console.log('[sidecar] env:', JSON.stringify(fullEnv))
      console.log('[sidecar] Creating command with sidecar binary path')

      const command = Command.create('omr-sidecar-bin', [], { env: fullEnv })
      console.log('[sidecar] Command created successfully')

      const program: Program = { child: null, exited: false }
      this.program = program
      this.stdoutBuffer = ''
      const current = () => this.program === program

      command.stdout.on('data', (piece) => {
        if (current()) this.onStdout(piece)
      })
      command.stderr.on('data', (piece) => {
        if (current()) console.error('[sidecar:stderr]', piece.trim())
      })
      command.on('close', (payload) => {
        program.exited = true
        if (current()) this.onExit(payload)
      })
      command.on('error', (error) => {
        if (!current()) return
        console.error('[sidecar] 进程错误:', error)
        this.setStatus('error', error)
      })

      console.log('[sidecar] About to spawn command...')
      const child = await command.spawn()
      program.child = child
      // A program that ended before its start was confirmed has already been reported as stopped.
      if (program.exited || !current()) return
      this.child = child
      console.log('[sidecar] 进程已启动, pid:', child.pid)
      this.setStatus('running', '引擎已启动，等待就绪…')
    } catch (e) {
      console.error('[sidecar] spawn failed:', e)
      this.setStatus('error', `启动失败: ${errorText(e)}`)
      throw e
    }
  }

  private onExit(payload: TerminatedPayload): void {
    console.log('[sidecar] 进程退出:', payload)
    console.log('[sidecar] Exit code:', payload.code, 'Signal:', payload.signal)
    this.setStatus('stopped', `进程退出 (code=${payload.code ?? null}, signal=${payload.signal ?? null})`)
    this.child = null
    this.rejectAll('sidecar 进程已退出')
  }

  onStdout(piece: string): void {
    this.stdoutBuffer += piece
    const parts = this.stdoutBuffer.split('\n')
    this.stdoutBuffer = parts.pop() ?? ''
    for (const part of parts) {
      const line = part.trim()
      if (!line) continue
      try {
        this.handleMessage(JSON.parse(line) as SidecarMessage)
      } catch {
        console.warn('[sidecar] 非 JSON 输出:', line)
      }
    }
  }

  handleMessage(msg: SidecarMessage): void {
    switch (msg.type) {
      case 'event':
        this.handleEvent(msg)
        break
      case 'progress':
        this.progress.stage = msg.stage
        this.progress.progress = msg.progress
        this.progress.message = msg.message
        for (const entry of this.pending.values()) entry.renew?.()
        break
      case 'reply': {
        const entry = this.pending.get(msg.id)
        if (!entry) return
        this.pending.delete(msg.id)
        if (msg.ok === true) entry.resolve(msg.data)
        else entry.reject(msg.error || '未知错误')
        break
      }
      case 'error':
        console.error('[sidecar] 错误:', msg.error)
        break
    }
  }

  handleEvent(msg: { event: string; data?: Record<string, unknown> }): void {
    switch (msg.event) {
      case 'started':
        console.log('[sidecar] 已启动, PID:', msg.data?.pid)
        break
      case 'engine_loading':
        this.setStatus('loading', '正在加载模型…')
        break
      case 'engine_ready':
        this.setStatus('ready', '引擎就绪')
        break
      case 'shutting_down':
        this.setStatus('stopped', '已关闭')
        break
    }
  }

  send<T = unknown>(
    cmd: string,
    params: Record<string, unknown> = {},
    timeoutMs: number = SIDECAR_REQUEST_TIMEOUT_MS,
  ): Promise<T> {
    const child = this.child
    if (!child) return Promise.reject('sidecar 未启动')
    const id = this.nextId()
    return new Promise<T>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | undefined
      const arm = () => {
        clearTimeout(timer)
        timer = setTimeout(() => {
          this.pending.delete(id)
          reject(`命令 ${cmd} 超时 (${timeoutMs}ms)`)
        }, timeoutMs)
      }
      arm()
      this.pending.set(id, {
        resolve: (data) => {
          clearTimeout(timer)
          resolve(data as T)
        },
        reject: (reason) => {
          clearTimeout(timer)
          reject(reason)
        },
        renew: cmd === 'recognize' ? arm : undefined,
      })
      const request: SidecarRequest = { id, cmd, params }
      child.write(JSON.stringify(request) + '\n').catch((e: unknown) => {
        const entry = this.pending.get(id)
        if (!entry) return
        this.pending.delete(id)
        entry.reject(`写入失败: ${errorText(e)}`)
      })
    })
  }

  rejectAll(reason: string): void {
    const entries = [...this.pending.values()]
    this.pending.clear()
    for (const entry of entries) entry.reject(reason)
  }

  async init(device = ''): Promise<void> {
    console.log('[sidecar] init called, isRunning:', this.isRunning, 'state:', this.status.state)
    if (!this.isRunning) {
      const env: Record<string, string> = device ? { OMR_DEVICE: device } : {}
      console.log('[sidecar] spawning with env:', env)
      await this.spawn(env)
    }
    if (this.status.state === 'ready') {
      console.log('[sidecar] already ready, skipping init')
      return
    }
    try {
      await this.send('init')
      console.log('[sidecar] init command succeeded')
    } catch (e) {
      console.error('[sidecar] init command failed:', e)
      this.setStatus('error', `引擎初始化失败: ${errorText(e)}`)
      throw e
    }
  }

  async detectDevices(): Promise<{ devices: DeviceInfo[] }> {
    if (!this.isRunning) await this.spawn({})
    return this.send<{ devices: DeviceInfo[] }>('detect_devices')
  }

  async getStorageInfo(): Promise<unknown> {
    if (!this.isRunning) throw new Error('sidecar 未启动')
    return this.send('get_storage_info')
  }

  async ping(): Promise<unknown> {
    if (!this.isRunning) throw new Error('sidecar 未启动')
    return this.send('ping')
  }

  async recognize(imagePaths: string[], options?: RecognizeOptions): Promise<RecognitionResult> {
    if (this.status.state !== 'ready') throw new Error('引擎未就绪，请先初始化')
    this.progress.stage = 'recognizing'
    this.progress.progress = 0
    this.progress.message = '识别中…'
    const result = await this.send<RecognitionResult>('recognize', {
      image_paths: imagePaths,
      title: options?.title || '',
      beam_size: options?.beamSize || 1,
    })
    this.progress.progress = 1
    this.progress.message = '识别完成'
    return result
  }

  async prepareFiles(filePaths: string[]): Promise<PageItem[]> {
    const data = await this.send<{ pages: PageItem[] }>('prepare_files', { file_paths: filePaths })
    return data.pages
  }

  async openInApp(filePath: string): Promise<void> {
    await this.send('open_in_app', { file_path: filePath })
  }

  async shutdown(): Promise<void> {
    if (!this.child) return
    const program = this.program
    try {
      await this.send('shutdown')
    } catch {
      // the program is let go whatever its answer
    }
    // A program started while this one was shutting down keeps its own state.
    if (this.program !== program) return
    this.program = null
    this.child = null
    this.setStatus('stopped', '已关闭')
  }
}

export const sidecar = new SidecarClient()
