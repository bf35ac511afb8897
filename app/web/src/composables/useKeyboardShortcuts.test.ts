import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import type * as Module from './useKeyboardShortcuts'

const KEY = 'keyboard_shortcuts'

// The manager's state is shared by the whole page, so every test loads a fresh module.
let useKeyboardShortcuts: typeof Module.useKeyboardShortcuts
let actions: { openFiles: Mock<() => void>; startRecognition: Mock<() => void>; goBack: Mock<() => void> }

interface Mods {
  meta?: boolean
  ctrl?: boolean
  alt?: boolean
  shift?: boolean
}

function keydown(key: string, mods: Mods = {}): KeyboardEvent {
  return new KeyboardEvent('keydown', {
    key,
    metaKey: !!mods.meta,
    ctrlKey: !!mods.ctrl,
    altKey: !!mods.alt,
    shiftKey: !!mods.shift,
    cancelable: true,
    bubbles: true,
  })
}

/** Presses a key on the document and tells which actions ran. */
function press(key: string, mods: Mods = {}): { ran: string[]; prevented: boolean } {
  for (const a of Object.values(actions)) a.mockClear()
  const event = keydown(key, mods)
  document.dispatchEvent(event)
  const ran = Object.entries(actions)
    .filter(([, a]) => a.mock.calls.length > 0)
    .map(([name]) => name)
  return { ran, prevented: event.defaultPrevented }
}

/** The platform the page reports; the stored form is the same on each. */
function onPlatform(platform: string): void {
  vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform)
}

beforeEach(async () => {
  // These tests read the shortcuts as macOS presses them; Linux has its own block below.
  onPlatform('MacIntel')
  localStorage.clear()
  vi.resetModules()
  ;({ useKeyboardShortcuts } = await import('./useKeyboardShortcuts'))
  actions = { openFiles: vi.fn(), startRecognition: vi.fn(), goBack: vi.fn() }
})

afterEach(() => {
  useKeyboardShortcuts().destroy()
  vi.restoreAllMocks()
})

describe('defaults and loading', () => {
  it('starts empty and loads the three defaults without writing them', () => {
    const m = useKeyboardShortcuts()
    expect(m.shortcuts.value).toEqual([])
    m.init(actions)
    expect(m.shortcuts.value.map(({ id, name, key, modifiers, enabled }) => ({ id, name, key, modifiers, enabled }))).toEqual([
      { id: 'open_files', name: '打开文件', key: 'o', modifiers: { meta: true }, enabled: true },
      { id: 'start_recognition', name: '开始识别', key: 'r', modifiers: { meta: true }, enabled: true },
      { id: 'go_back', name: '返回上一页', key: 'Escape', modifiers: {}, enabled: true },
    ])
    expect(m.shortcuts.value.map(m.formatShortcut)).toEqual(['⌘O', '⌘R', 'Escape'])
    expect(localStorage.getItem(KEY)).toBeNull()
  })

  it('takes a partial stored array for its ids only', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify([
        { id: 'go_back', key: 'Backspace', modifiers: {}, enabled: true },
        { id: 'go_back', key: 'Delete', modifiers: {}, enabled: false },
        { id: 'unknown', key: 'x', modifiers: {}, enabled: true },
      ]),
    )
    const m = useKeyboardShortcuts()
    m.init(actions)
    expect(m.shortcuts.value.map((s) => [s.id, s.key, s.enabled])).toEqual([
      ['open_files', 'o', true],
      ['start_recognition', 'r', true],
      ['go_back', 'Backspace', true],
    ])
    expect(press('Backspace').ran).toEqual(['goBack'])
    expect(press('Escape').ran).toEqual([])
  })

  it.each([
    ['not JSON', '{nope'],
    ['not an array', '{"id":"go_back","key":"x"}'],
    ['an array with a null element', '[{"id":"open_files","key":"p","modifiers":{},"enabled":true},null]'],
  ])('falls back to the defaults for stored text that is %s, keeping it until the next write', (_l, text) => {
    localStorage.setItem(KEY, text)
    const m = useKeyboardShortcuts()
    m.init(actions)
    expect(m.shortcuts.value.map((s) => s.key)).toEqual(['o', 'r', 'Escape'])
    expect(localStorage.getItem(KEY)).toBe(text)
    m.toggleShortcut('go_back')
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual([
      { id: 'open_files', key: 'o', modifiers: { meta: true }, enabled: true },
      { id: 'start_recognition', key: 'r', modifiers: { meta: true }, enabled: true },
      { id: 'go_back', key: 'Escape', modifiers: {}, enabled: false },
    ])
  })

  it('falls back per field for stored values of the wrong type', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify([
        { id: 'open_files', key: 7, modifiers: { ctrl: true }, enabled: 'yes' },
        { id: 'start_recognition', key: 'k', modifiers: 'meta', enabled: false },
        { id: 'go_back', key: 'q', modifiers: { alt: 1, shift: true } },
      ]),
    )
    const m = useKeyboardShortcuts()
    m.init(actions)
    expect(m.shortcuts.value.map(({ key, modifiers, enabled }) => ({ key, modifiers, enabled }))).toEqual([
      { key: 'o', modifiers: { ctrl: true }, enabled: true },
      { key: 'k', modifiers: { meta: true }, enabled: false },
      { key: 'q', modifiers: { shift: true }, enabled: true },
    ])
  })
})

describe('matching key presses', () => {
  it.each<[string, string, Mods, string[]]>([
    ['meta+O opens files', 'o', { meta: true }, ['openFiles']],
    ['meta+O in upper case opens files', 'O', { meta: true }, ['openFiles']],
    ['ctrl+O does nothing', 'o', { ctrl: true }, []],
    ['meta+shift+O does nothing', 'o', { meta: true, shift: true }, []],
    ['meta+alt+O does nothing', 'o', { meta: true, alt: true }, []],
    ['O alone does nothing', 'o', {}, []],
    ['meta+R starts the recognition', 'r', { meta: true }, ['startRecognition']],
    ['Escape goes back', 'Escape', {}, ['goBack']],
    ['shift+Escape does nothing', 'Escape', { shift: true }, []],
  ])('%s', (_l, key, mods, ran) => {
    useKeyboardShortcuts().init(actions)
    const result = press(key, mods)
    expect(result.ran).toEqual(ran)
    expect(result.prevented).toBe(ran.length > 0)
  })

  it('skips a switched-off shortcut and lets the next one with the same key run', () => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    m.startRecording('start_recognition')
    m.handleRecordKeyDown(keydown('o', { meta: true }))
    expect(press('o', { meta: true }).ran).toEqual(['openFiles'])
    m.toggleShortcut('open_files')
    expect(press('o', { meta: true }).ran).toEqual(['startRecognition'])
    m.toggleShortcut('start_recognition')
    expect(press('o', { meta: true })).toEqual({ ran: [], prevented: false })
  })

  it('installs one document listener however often init runs, and again after destroy', () => {
    const add = vi.spyOn(document, 'addEventListener')
    const a = useKeyboardShortcuts()
    const b = useKeyboardShortcuts()
    a.init(actions)
    b.init(actions)
    expect(add.mock.calls.filter(([type]) => type === 'keydown')).toHaveLength(1)
    expect(press('Escape').ran).toEqual(['goBack'])
    expect(actions.goBack).toHaveBeenCalledTimes(1)

    b.destroy()
    expect(press('Escape').ran).toEqual([])
    a.init(actions)
    a.init(actions)
    expect(press('Escape').ran).toEqual(['goBack'])
    expect(actions.goBack).toHaveBeenCalledTimes(1)
  })

  it('binds the actions of the latest init', () => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    const later = { openFiles: vi.fn(), startRecognition: vi.fn(), goBack: vi.fn() }
    useKeyboardShortcuts().init(later)
    press('Escape')
    expect(actions.goBack).not.toHaveBeenCalled()
    expect(later.goBack).toHaveBeenCalledTimes(1)
  })
})

describe('recording', () => {
  it('runs no shortcut while open, keeps open on a modifier alone, and takes the key with its flags', () => {
    const settings = useKeyboardShortcuts()
    useKeyboardShortcuts().init(actions)
    settings.startRecording('go_back')
    expect(settings.isRecording.value).toBe('go_back')

    // The document listener sees the key before the settings view passes it on.
    expect(press('o', { meta: true }).ran).toEqual([])

    expect(settings.handleRecordKeyDown(keydown('Shift', { shift: true }))).toBeNull()
    expect(settings.isRecording.value).toBe('go_back')
    expect(localStorage.getItem(KEY)).toBeNull()

    const taken = keydown('A', { shift: true })
    const item = settings.handleRecordKeyDown(taken)
    expect(item).toMatchObject({ id: 'go_back', key: 'A', modifiers: { meta: false, ctrl: false, alt: false, shift: true } })
    expect(taken.defaultPrevented).toBe(false)
    expect(settings.isRecording.value).toBeNull()
    expect(settings.formatShortcut(item!)).toBe('⇧A')
    expect(JSON.parse(localStorage.getItem(KEY)!)[2]).toEqual({
      id: 'go_back',
      key: 'A',
      modifiers: { meta: false, ctrl: false, alt: false, shift: true },
      enabled: true,
    })

    expect(press('A', { shift: true }).ran).toEqual(['goBack'])
    expect(press('a', { shift: true }).ran).toEqual(['goBack'])
    expect(press('a').ran).toEqual([])
    expect(press('Escape').ran).toEqual([])
  })

  it('takes Escape too, and closes on an id that matches nothing', () => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    expect(m.handleRecordKeyDown(keydown('x'))).toBeNull()

    m.startRecording('open_files')
    expect(m.handleRecordKeyDown(keydown('Escape'))?.key).toBe('Escape')

    m.startRecording('nothing')
    expect(m.handleRecordKeyDown(keydown('x'))).toBeNull()
    expect(m.isRecording.value).toBeNull()
  })

  it.each<[string, Mods, string]>([
    ['s', { ctrl: true, shift: true }, 'Ctrl⇧S'],
    ['k', { meta: true, ctrl: true, alt: true, shift: true }, '⌘Ctrl⌥⇧K'],
    ['F5', { alt: true }, '⌥F5'],
  ])('shows %s with %o as %s', (key, mods, shown) => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    m.startRecording('open_files')
    expect(m.formatShortcut(m.handleRecordKeyDown(keydown(key, mods))!)).toBe(shown)
  })
})

describe('switching and resetting', () => {
  it('ignores an unknown id without writing', () => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    m.toggleShortcut('nothing')
    expect(localStorage.getItem(KEY)).toBeNull()
  })

  it('restores and stores the defaults while keeping the bound actions', () => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    m.startRecording('go_back')
    m.handleRecordKeyDown(keydown('b', { ctrl: true }))
    m.toggleShortcut('open_files')

    m.resetToDefaults()
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual([
      { id: 'open_files', key: 'o', modifiers: { meta: true }, enabled: true },
      { id: 'start_recognition', key: 'r', modifiers: { meta: true }, enabled: true },
      { id: 'go_back', key: 'Escape', modifiers: {}, enabled: true },
    ])
    expect(press('o', { meta: true }).ran).toEqual(['openFiles'])
    expect(press('r', { meta: true }).ran).toEqual(['startRecognition'])
    expect(press('Escape').ran).toEqual(['goBack'])
  })
})

describe('on Linux, where the command key is Ctrl', () => {
  beforeEach(() => onPlatform('Linux x86_64'))

  it.each<[string, string, Mods, string[]]>([
    ['ctrl+O opens files', 'o', { ctrl: true }, ['openFiles']],
    ['ctrl+R starts the recognition', 'R', { ctrl: true }, ['startRecognition']],
    ['ctrl+shift+O does nothing', 'o', { ctrl: true, shift: true }, []],
    ['O alone does nothing', 'o', {}, []],
    ['Escape goes back', 'Escape', {}, ['goBack']],
  ])('%s', (_l, key, mods, ran) => {
    useKeyboardShortcuts().init(actions)
    const result = press(key, mods)
    expect(result.ran).toEqual(ran)
    expect(result.prevented).toBe(ran.length > 0)
  })

  it('shows Ctrl for the defaults and keeps the stored form of every platform', () => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    expect(m.shortcuts.value.map(m.formatShortcut)).toEqual(['CtrlO', 'CtrlR', 'Escape'])
    m.toggleShortcut('go_back')
    expect(JSON.parse(localStorage.getItem(KEY)!).map((s: { modifiers: Mods }) => s.modifiers)).toEqual([
      { meta: true },
      { meta: true },
      {},
    ])
  })

  it('a key recorded with Ctrl is pressed and shown with Ctrl', () => {
    const m = useKeyboardShortcuts()
    m.init(actions)
    m.startRecording('go_back')
    const item = m.handleRecordKeyDown(keydown('b', { ctrl: true }))!
    expect(item.modifiers).toEqual({ meta: false, ctrl: true, alt: false, shift: false })
    expect(m.formatShortcut(item)).toBe('CtrlB')
    expect(press('b', { ctrl: true }).ran).toEqual(['goBack'])
  })
})
