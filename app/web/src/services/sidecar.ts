// Stand-in: the real recognition-program client replaces this module.
import { reactive } from 'vue'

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

export class SidecarClient {
  readonly status: EngineStatus = reactive<EngineStatus>({ state: 'idle', message: '' })

  get isRunning(): boolean {
    const s = this.status.state
    return s === 'spawning' || s === 'running' || s === 'loading' || s === 'ready'
  }

  async detectDevices(): Promise<{ devices: DeviceInfo[] }> {
    throw new Error('sidecar 未启动')
  }

  async shutdown(): Promise<void> {}

  async init(_device = ''): Promise<void> {}
}

export const sidecar = new SidecarClient()
