// Stand-in: the real recognition-program client replaces this module.
import { reactive } from 'vue'
import type { PageItem, RecognitionResult } from '../types'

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

export class SidecarClient {
  readonly status: EngineStatus = reactive<EngineStatus>({ state: 'idle', message: '' })
  readonly progress: EngineProgress = reactive<EngineProgress>({ stage: '', progress: 0, message: '' })

  get isReady(): boolean {
    return this.status.state === 'ready'
  }

  async prepareFiles(_paths: string[]): Promise<PageItem[]> {
    throw 'sidecar 未启动'
  }

  async recognize(_imagePaths: string[], _options?: RecognizeOptions): Promise<RecognitionResult> {
    throw new Error('引擎未就绪，请先初始化')
  }

  async openInApp(_filePath: string): Promise<void> {
    throw 'sidecar 未启动'
  }
}

export const sidecar = new SidecarClient()
