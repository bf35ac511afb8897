// The page's channel to the engraving worker, over a stand-in for the worker thread.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { openEngraverPort } from './engraverPort'

class FakeWorker {
  static last: FakeWorker
  url: string
  options: WorkerOptions | undefined
  sent: { id: number; request: unknown }[] = []
  onmessage: ((event: MessageEvent) => void) | null = null
  onerror: ((event: ErrorEvent) => void) | null = null
  constructor(url: URL | string, options?: WorkerOptions) {
    this.url = String(url)
    this.options = options
    FakeWorker.last = this
  }
  postMessage(message: { id: number; request: unknown }) {
    this.sent.push(message)
  }
  reply(data: object) {
    this.onmessage?.({ data } as MessageEvent)
  }
}

beforeEach(() => vi.stubGlobal('Worker', FakeWorker))
afterEach(() => vi.unstubAllGlobals())

describe('engraver port', () => {
  test('starts a module worker and matches each answer to its request, in whatever order they come', async () => {
    const port = openEngraverPort()
    const worker = FakeWorker.last
    expect(worker.options).toEqual({ type: 'module' })
    expect(worker.url).toMatch(/engraver\.worker/)
    const first = port.request({ kind: 'init' })
    const second = port.request({ kind: 'render', page: 2, options: { scale: 50, pageWidth: 2100, pageHeight: 2970, adjustPageHeight: false, breaks: 'encoded' } })
    const [a, b] = worker.sent.map((m) => m.id)
    expect(a).not.toBe(b)
    worker.reply({ id: b, ok: true, value: { svg: '<svg/>', pageCount: 3 } })
    worker.reply({ id: a, ok: true, value: '6.3.0' })
    await expect(first).resolves.toBe('6.3.0')
    await expect(second).resolves.toEqual({ svg: '<svg/>', pageCount: 3 })
  })

  test('a failure in the worker comes back as an error of the same name and message', async () => {
    const port = openEngraverPort()
    const answer = port.request({ kind: 'init' })
    FakeWorker.last.reply({ id: FakeWorker.last.sent[0]!.id, ok: false, error: { name: 'RangeError', message: 'out of memory' } })
    const error = await answer.catch((e: unknown) => e)
    expect(error).toBeInstanceOf(Error)
    expect(String(error)).toBe('RangeError: out of memory')
  })

  test('a worker that cannot run fails every waiting request', async () => {
    const port = openEngraverPort()
    const waiting = [port.request({ kind: 'init' }), port.request({ kind: 'init' })]
    FakeWorker.last.onerror?.({ message: 'SyntaxError: bad module', preventDefault() {} } as ErrorEvent)
    for (const answer of waiting) await expect(answer).rejects.toThrow('SyntaxError: bad module')
  })
})
