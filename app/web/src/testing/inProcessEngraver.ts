// For tests: the engraving worker's requests answered on this thread by the same functions, those
// of the module graph the test runs in.
import type { EngraverPort } from '../services/engraverPort'

export function openEngraverPort(): EngraverPort {
  return {
    request: async (request) => (await import('../services/verovio')).handleEngraverRequest(request),
  }
}
