// The page's channel to the engraving worker.
import type { EngraverRequest } from './verovio'

export interface EngraverPort {
  request(request: EngraverRequest): Promise<unknown>
}

interface Reply {
  id: number
  ok: boolean
  value?: unknown
  error?: { name: string; message: string }
}

function errorOf(error: { name: string; message: string }): Error {
  const made = new Error(error.message)
  made.name = error.name
  return made
}

export function openEngraverPort(): EngraverPort {
  const worker = new Worker(new URL('./engraver.worker.ts', import.meta.url), { type: 'module' })
  const pending = new Map<number, { resolve: (value: unknown) => void; reject: (error: Error) => void }>()
  let nextId = 1
  worker.onmessage = (event: MessageEvent<Reply>) => {
    const { id, ok, value, error } = event.data
    const waiting = pending.get(id)
    pending.delete(id)
    if (ok) waiting?.resolve(value)
    else waiting?.reject(errorOf(error ?? { name: 'Error', message: 'unknown engraving error' }))
  }
  // A worker that cannot load or that dies answers nothing more: every waiting request fails.
  worker.onerror = (event: ErrorEvent) => {
    event.preventDefault()
    const failure = errorOf({ name: 'Error', message: event.message || '乐谱渲染线程无法运行' })
    for (const waiting of pending.values()) waiting.reject(failure)
    pending.clear()
  }
  return {
    request(request) {
      const id = nextId++
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject })
        worker.postMessage({ id, request })
      })
    },
  }
}
