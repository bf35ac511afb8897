import { ref, type Ref } from 'vue'

export interface ShortcutModifiers {
  meta?: boolean
  ctrl?: boolean
  alt?: boolean
  shift?: boolean
}

export interface ShortcutItem {
  id: string
  /** Always the default's label; never stored. */
  name: string
  key: string
  /** An absent flag counts as released. */
  modifiers: ShortcutModifiers
  enabled: boolean
  /** Never stored. */
  action: () => void
}

export interface ShortcutActions {
  openFiles: () => void
  startRecognition: () => void
  goBack: () => void
}

export const SHORTCUTS_KEY = 'keyboard_shortcuts'

interface DefaultShortcut {
  id: string
  name: string
  key: string
  modifiers: () => ShortcutModifiers
  action: keyof ShortcutActions
}

// Also the order of matching and of display. The defaults carry only the flags they set,
// which is what the stored form shows until a key is recorded.
const DEFAULTS: readonly DefaultShortcut[] = [
  { id: 'open_files', name: '打开文件', key: 'o', modifiers: () => ({ meta: true }), action: 'openFiles' },
  { id: 'start_recognition', name: '开始识别', key: 'r', modifiers: () => ({ meta: true }), action: 'startRecognition' },
  { id: 'go_back', name: '返回上一页', key: 'Escape', modifiers: () => ({}), action: 'goBack' },
]

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift'])
const MODIFIER_FLAGS = ['meta', 'ctrl', 'alt', 'shift'] as const

function defaultList(actions: ShortcutActions): ShortcutItem[] {
  return DEFAULTS.map((d) => ({
    id: d.id,
    name: d.name,
    key: d.key,
    modifiers: d.modifiers(),
    enabled: true,
    action: actions[d.action],
  }))
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** Stored flags that are not booleans are dropped, so they count as released. */
function storedModifiers(value: unknown, fallback: ShortcutModifiers): ShortcutModifiers {
  if (!isRecord(value)) return fallback
  const modifiers: ShortcutModifiers = {}
  for (const flag of MODIFIER_FLAGS) {
    const v = value[flag]
    if (typeof v === 'boolean') modifiers[flag] = v
  }
  return modifiers
}

function mergeStored(actions: ShortcutActions, text: string): ShortcutItem[] {
  const stored: unknown = JSON.parse(text)
  if (!Array.isArray(stored)) throw new TypeError('stored shortcuts are not an array')
  return defaultList(actions).map((item) => {
    const element: unknown = stored.find((e: unknown) => {
      // A null element spoils the whole stored list, as a broken text does.
      if (e === null) throw new TypeError('null shortcut element')
      return isRecord(e) && e.id === item.id
    })
    if (!isRecord(element)) return item
    return {
      ...item,
      key: typeof element.key === 'string' ? element.key : item.key,
      modifiers: storedModifiers(element.modifiers, item.modifiers),
      enabled: typeof element.enabled === 'boolean' ? element.enabled : item.enabled,
    }
  })
}

/**
 * `meta` is the platform's command key: Command on macOS, Ctrl elsewhere, as cross-platform
 * desktop applications have it. WebKitGTK reports no metaKey for Super, and desktops keep Super
 * for themselves, so on Linux a ⌘ shortcut could not be pressed at all. Read at each use, so the
 * stored form stays the same on every platform.
 */
function commandIsCtrl(): boolean {
  return !/^(Mac|iPhone|iPad)/.test(navigator.platform)
}

/** The flags as the platform presses them: elsewhere than on macOS, meta and ctrl are one key. */
function pressedFlags(meta: boolean, ctrl: boolean, alt: boolean, shift: boolean) {
  return commandIsCtrl() ? { meta: false, ctrl: meta || ctrl, alt, shift } : { meta, ctrl, alt, shift }
}

function matches(item: ShortcutItem, event: KeyboardEvent): boolean {
  const m = item.modifiers
  const wanted = pressedFlags(!!m.meta, !!m.ctrl, !!m.alt, !!m.shift)
  const held = pressedFlags(event.metaKey, event.ctrlKey, event.altKey, event.shiftKey)
  return (
    wanted.meta === held.meta &&
    wanted.ctrl === held.ctrl &&
    wanted.alt === held.alt &&
    wanted.shift === held.shift &&
    item.key.toLowerCase() === event.key.toLowerCase()
  )
}

const noop = () => {}

// One list, one recording and one document listener for the whole page, whichever
// component obtained the manager.
const shortcuts: Ref<ShortcutItem[]> = ref([])
const isRecording: Ref<string | null> = ref(null)
let documentListener: ((event: KeyboardEvent) => void) | null = null

export function useKeyboardShortcuts() {
  function formatShortcut(item: ShortcutItem): string {
    const m = item.modifiers
    const shown = pressedFlags(!!m.meta, !!m.ctrl, !!m.alt, !!m.shift)
    const marks = (shown.meta ? '⌘' : '') + (shown.ctrl ? 'Ctrl' : '') + (shown.alt ? '⌥' : '') + (shown.shift ? '⇧' : '')
    const key = Array.from(item.key).length === 1 ? item.key.toUpperCase() : item.key
    return marks + key
  }

  function handleKeyDown(event: KeyboardEvent): void {
    // The key a recording is about to take must not run anything.
    if (isRecording.value !== null) return
    for (const item of shortcuts.value) {
      if (!item.enabled || !matches(item, event)) continue
      event.preventDefault()
      item.action()
      return
    }
  }

  function startRecording(id: string): void {
    isRecording.value = id
  }

  function handleRecordKeyDown(event: KeyboardEvent): ShortcutItem | null {
    if (isRecording.value === null) return null
    const item = shortcuts.value.find((s) => s.id === isRecording.value)
    if (!item) {
      isRecording.value = null
      return null
    }
    // A modifier alone is never taken; the recording waits for the key it goes with.
    if (MODIFIER_KEYS.has(event.key)) return null
    item.key = event.key
    item.modifiers = { meta: event.metaKey, ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey }
    isRecording.value = null
    saveShortcuts()
    return item
  }

  function toggleShortcut(id: string): void {
    const item = shortcuts.value.find((s) => s.id === id)
    if (!item) return
    item.enabled = !item.enabled
    saveShortcuts()
  }

  function resetToDefaults(): void {
    const boundAction = (id: string) => shortcuts.value.find((s) => s.id === id)?.action ?? noop
    shortcuts.value = defaultList({
      openFiles: boundAction('open_files'),
      startRecognition: boundAction('start_recognition'),
      goBack: boundAction('go_back'),
    })
    saveShortcuts()
  }

  function saveShortcuts(): void {
    const stored = shortcuts.value.map(({ id, key, modifiers, enabled }) => ({ id, key, modifiers, enabled }))
    localStorage.setItem(SHORTCUTS_KEY, JSON.stringify(stored))
  }

  function loadShortcuts(actions: ShortcutActions): void {
    let text: string | null = null
    try {
      text = localStorage.getItem(SHORTCUTS_KEY)
    } catch {
      // Unreadable storage counts as nothing stored.
    }
    if (!text) {
      shortcuts.value = defaultList(actions)
      return
    }
    try {
      shortcuts.value = mergeStored(actions, text)
    } catch {
      // The broken text stays until the next write replaces it.
      shortcuts.value = defaultList(actions)
    }
  }

  function init(actions: ShortcutActions): void {
    loadShortcuts(actions)
    const byId: Record<string, () => void> = {
      open_files: actions.openFiles,
      start_recognition: actions.startRecognition,
      go_back: actions.goBack,
    }
    for (const item of shortcuts.value) item.action = byId[item.id] ?? item.action
    if (documentListener === null) {
      documentListener = handleKeyDown
      document.addEventListener('keydown', documentListener)
    }
  }

  function destroy(): void {
    if (documentListener === null) return
    document.removeEventListener('keydown', documentListener)
    documentListener = null
  }

  return {
    shortcuts,
    isRecording,
    formatShortcut,
    handleKeyDown,
    startRecording,
    handleRecordKeyDown,
    toggleShortcut,
    resetToDefaults,
    saveShortcuts,
    loadShortcuts,
    init,
    destroy,
  }
}
