// Stand-in: the real recognition-program client replaces this module.
import { reactive } from 'vue'

export type EngineState = 'idle' | 'spawning' | 'running' | 'loading' | 'ready' | 'stopped' | 'error'

export interface EngineStatus {
  state: EngineState
  message: string
}

export class SidecarClient {
  readonly status: EngineStatus = reactive({ state: 'idle', message: '' })

  async init(_device: string): Promise<void> {}
}

export const sidecar = new SidecarClient()
