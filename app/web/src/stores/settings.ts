import { defineStore } from 'pinia'
import { ref } from 'vue'

export interface AppSettings {
  inferenceDevice: string
  exportDir: string
}

export const SETTINGS_KEY = 'lumora-omr-settings'

const DEFAULTS: Readonly<AppSettings> = { inferenceDevice: 'cpu', exportDir: '' }

function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback
}

/** The stored record, field by field; anything unreadable falls back to the defaults. */
function loadSettings(): AppSettings {
  try {
    const text = localStorage.getItem(SETTINGS_KEY)
    if (!text) return { ...DEFAULTS }
    const parsed: unknown = JSON.parse(text)
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return { ...DEFAULTS }
    const record = parsed as Record<string, unknown>
    return {
      inferenceDevice: textOr(record.inferenceDevice, DEFAULTS.inferenceDevice),
      exportDir: textOr(record.exportDir, DEFAULTS.exportDir),
    }
  } catch {
    return { ...DEFAULTS }
  }
}

export const useSettingsStore = defineStore('settings', () => {
  // Defaults stay unwritten: nothing is stored until a setter runs.
  const initial = loadSettings()
  const inferenceDevice = ref(initial.inferenceDevice)
  const exportDir = ref(initial.exportDir)

  // A failing write is left to throw: the in-memory value has changed already and holds
  // for the rest of the page's life.
  function save(): void {
    const record: AppSettings = { inferenceDevice: inferenceDevice.value, exportDir: exportDir.value }
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(record))
  }

  function setDevice(id: string): void {
    inferenceDevice.value = id
    save()
  }

  function setExportDir(dir: string): void {
    exportDir.value = dir
    save()
  }

  return { inferenceDevice, exportDir, setDevice, setExportDir }
})
