import { afterEach, describe, expect, it } from 'vitest'
import { installAnsweringBridge } from '../testing/fakeBridge'
import { message, open } from './dialog'

const fakeBridge = (answer: unknown) => installAnsweringBridge(answer).invoke

afterEach(() => {
  delete window.__LUMORA_IPC__
})

describe('dialog page interface', () => {
  it('passes open options under `options` and message fields flat', async () => {
    const invoke = fakeBridge(null)
    await open({ multiple: true, filters: [{ name: 'MusicXML', extensions: ['xml'] }] })
    await message('保存成功', { kind: 'info' })
    expect(invoke.mock.calls[0]!.slice(0, 2)).toEqual([
      'plugin:dialog|open',
      { options: { multiple: true, filters: [{ name: 'MusicXML', extensions: ['xml'] }] } },
    ])
    expect(invoke.mock.calls[1]!.slice(0, 2)).toEqual(['plugin:dialog|message', { message: '保存成功', kind: 'info' }])
  })
})
