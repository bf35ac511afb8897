import { afterEach, describe, expect, it, vi } from 'vitest'
import type { NativeBridge } from './core'
import { check, downloadAndInstall, type DownloadEvent } from './updater'

function fakeBridge(answer: unknown) {
  const callbacks = new Map<number, (message: unknown) => void>()
  const invoke = vi.fn<NativeBridge['invoke']>(async () => answer)
  const transformCallback = vi.fn((callback: (message: unknown) => void) => {
    const id = callbacks.size + 1
    callbacks.set(id, callback)
    return id
  })
  window.__LUMORA_IPC__ = { invoke, transformCallback } as unknown as NativeBridge
  return { invoke, callbacks }
}

afterEach(() => {
  delete window.__LUMORA_IPC__
})

describe('updater page interface', () => {
  it('checks without arguments and passes the answer through', async () => {
    const { invoke } = fakeBridge(null)
    expect(await check()).toBeNull()
    expect(invoke.mock.calls[0]!.slice(0, 2)).toEqual(['plugin:updater|check', undefined])
  })

  it('installs by rid with a progress channel that reaches the callback', async () => {
    const { invoke, callbacks } = fakeBridge(null)
    const events: DownloadEvent[] = []
    await downloadAndInstall({ rid: 7, version: '0.3.0', currentVersion: '0.2.1' }, (e) => events.push(e))
    const [cmd, args] = invoke.mock.calls[0]!
    expect(cmd).toBe('plugin:updater|download_and_install')
    // The channel travels as its reference text.
    expect(JSON.parse(JSON.stringify(args))).toEqual({ rid: 7, onEvent: '__CHANNEL__:1' })
    callbacks.get(1)!({ event: 'Progress', data: { chunkLength: 10 } })
    expect(events).toEqual([{ event: 'Progress', data: { chunkLength: 10 } }])
  })
})
