// The engraving worker: the toolkit and its WebAssembly memory live on this thread. In the page
// that memory would count against the page's heap, whose collector then runs so rarely that what
// each recognition leaves behind stays in memory.
import { handleEngraverRequest, type EngraverRequest } from './verovio'

interface Envelope {
  id: number
  request: EngraverRequest
}

// Requests are answered in the order they come: each is finished before the next is read.
self.onmessage = async (event: MessageEvent<Envelope>) => {
  const { id, request } = event.data
  try {
    self.postMessage({ id, ok: true, value: await handleEngraverRequest(request) })
  } catch (error) {
    const { name, message } = error instanceof Error ? error : { name: 'Error', message: String(error) }
    self.postMessage({ id, ok: false, error: { name, message } })
  }
}
