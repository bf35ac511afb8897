import { afterEach, describe, expect, it } from 'vitest'
import { installAnsweringBridge } from '../testing/fakeBridge'
import { check, downloadAndInstall, type DownloadEvent } from './updater'

const fakeBridge = installAnsweringBridge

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
