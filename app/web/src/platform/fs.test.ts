import { afterEach, describe, expect, it } from 'vitest'
import { installAnsweringBridge } from '../testing/fakeBridge'
import { BaseDirectory, readTextFile, writeFile, writeTextFile } from './fs'

const fakeBridge = (answer: unknown) => installAnsweringBridge(answer).invoke

afterEach(() => {
  delete window.__LUMORA_IPC__
})

describe('fs page interface', () => {
  it('sends text writes as UTF-8 bodies with the encoded path and options as headers', async () => {
    const invoke = fakeBridge(null)
    await writeTextFile('导出 #1.musicxml', '乐', { baseDir: BaseDirectory.Temp })
    const [cmd, body, options] = invoke.mock.calls[0]!
    expect(cmd).toBe('plugin:fs|write_text_file')
    expect(Array.from(body as Uint8Array)).toEqual([0xe4, 0xb9, 0x90])
    expect(options?.headers).toEqual({
      path: '%E5%AF%BC%E5%87%BA%20%231.musicxml',
      options: '{"baseDir":12}',
    })
    await writeFile('/a', new Uint8Array([1]))
    expect(invoke.mock.calls[1]![2]?.headers?.options).toBe('null')
  })

  it('decodes read_text_file bytes as UTF-8', async () => {
    fakeBridge(new TextEncoder().encode('[{"title":"小夜曲"}]').buffer)
    await expect(readTextFile('/h.json')).resolves.toBe('[{"title":"小夜曲"}]')
  })
})

