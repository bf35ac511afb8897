// The recognition-program client as the views read it (a reactive status and progress, ready at
// the start) with every request a mock, for tests that replace '../services/sidecar' with vi.mock.
import { vi } from 'vitest'
import { reactive } from 'vue'

export function fakeSidecarModule() {
  const status = reactive({ state: 'ready', message: '' })
  return {
    sidecar: {
      status,
      progress: reactive({ stage: '', progress: 0, message: '' }),
      get isReady() {
        return status.state === 'ready'
      },
      prepareFiles: vi.fn(),
      recognize: vi.fn(),
      openInApp: vi.fn(),
    },
  }
}
