import { afterEach, describe, expect, it } from 'vitest'
import { installFakeBridge } from '../testing/fakeBridge'
import { fetch } from './http'

afterEach(() => {
  delete window.__LUMORA_IPC__
})

const clientConfigs = (bridge: ReturnType<typeof installFakeBridge>) =>
  bridge.invoke.mock.calls.filter(([cmd]) => cmd === 'plugin:http|fetch').map(([, args]) => args.clientConfig)

describe('http page interface', () => {
  it("passes the page's own connect time-out, and none otherwise so the plug-in's settings apply", async () => {
    const bridge = installFakeBridge()
    bridge.service = () => ({ status: 200, body: 'ok' })
    await fetch('https://127.0.0.1:47631/api/me', { connectTimeout: 2500 })
    const response = await fetch('https://127.0.0.1:47631/api/me')
    expect(await response.text()).toBe('ok')
    const [own, plain] = clientConfigs(bridge)
    expect(own.connectTimeout).toBe(2500)
    expect(plain).not.toHaveProperty('connectTimeout')
  })
})
