import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { SETTINGS_KEY, useSettingsStore } from './settings'

beforeEach(() => {
  localStorage.clear()
  vi.restoreAllMocks()
  setActivePinia(createPinia())
})

describe('settings store loading', () => {
  it('gives the defaults with nothing stored and writes nothing', () => {
    const store = useSettingsStore()
    expect(store.inferenceDevice).toBe('cpu')
    expect(store.exportDir).toBe('')
    expect(localStorage.getItem(SETTINGS_KEY)).toBeNull()
  })

  it('restores a stored record', () => {
    localStorage.setItem(SETTINGS_KEY, '{"inferenceDevice":"cuda","exportDir":"/home/u/out"}')
    const store = useSettingsStore()
    expect(store.inferenceDevice).toBe('cuda')
    expect(store.exportDir).toBe('/home/u/out')
  })

  it.each([
    ['not JSON', '{oops', 'cpu', ''],
    ['empty text', '', 'cpu', ''],
    ['JSON null', 'null', 'cpu', ''],
    ['an array', '["cuda","/x"]', 'cpu', ''],
    ['a number', '42', 'cpu', ''],
    ['a device of the wrong type', '{"inferenceDevice":1,"exportDir":"/x"}', 'cpu', '/x'],
    ['only a device', '{"inferenceDevice":"mps"}', 'mps', ''],
    ['an export dir of the wrong type', '{"inferenceDevice":"cuda","exportDir":null}', 'cuda', ''],
  ])('falls back per field for %s', (_label, stored, device, dir) => {
    localStorage.setItem(SETTINGS_KEY, stored)
    const store = useSettingsStore()
    expect(store.inferenceDevice).toBe(device)
    expect(store.exportDir).toBe(dir)
    // Loading never rewrites what it found.
    expect(localStorage.getItem(SETTINGS_KEY)).toBe(stored)
  })
})

describe('settings store setters', () => {
  it('stores both fields as compact JSON in a fixed key order', () => {
    const store = useSettingsStore()
    store.setExportDir('/home/u/乐谱 "导出"')
    store.setDevice('cuda')
    expect(localStorage.getItem(SETTINGS_KEY)).toBe('{"inferenceDevice":"cuda","exportDir":"/home/u/乐谱 \\"导出\\""}')
  })

  it('overwrites unparsable text with a complete record on the first write', () => {
    localStorage.setItem(SETTINGS_KEY, 'garbage')
    useSettingsStore().setExportDir('/out')
    expect(localStorage.getItem(SETTINGS_KEY)).toBe('{"inferenceDevice":"cpu","exportDir":"/out"}')
  })

  it('clears the export dir with the empty text and keeps the device; extra fields are dropped', () => {
    localStorage.setItem(SETTINGS_KEY, '{"inferenceDevice":"mps","exportDir":"/old","extra":1}')
    const store = useSettingsStore()
    store.setExportDir('')
    expect(store.exportDir).toBe('')
    expect(localStorage.getItem(SETTINGS_KEY)).toBe('{"inferenceDevice":"mps","exportDir":""}')
  })

  it('keeps the new value in memory when the write fails', () => {
    const store = useSettingsStore()
    vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    expect(() => store.setDevice('cuda')).toThrow('quota')
    expect(store.inferenceDevice).toBe('cuda')
  })
})
