import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { PageItem, RecognitionResult } from '../types'

/** The working set of one recognition, shared by the recognize and result views; never persisted. */
export const useRecognitionStore = defineStore('recognition', () => {
  /** In recognition order: position i is page i + 1. */
  const pages = ref<PageItem[]>([])
  const result = ref<RecognitionResult | null>(null)
  const recognizing = ref(false)
  // A run may put its outcome here only while the pages are still the ones it started with:
  // any change to them, emptying the store or a newer run makes it a stranger's.
  let currentRun = 0

  function leaveRun(): void {
    currentRun += 1
  }

  /** Marks a run over the pages as they stand; it owns `result` and `recognizing` while `ownsStore` holds. */
  function startRun(): number {
    leaveRun()
    recognizing.value = true
    return currentRun
  }

  function ownsStore(run: number): boolean {
    return run === currentRun
  }

  function addPages(items: PageItem[]): void {
    if (items.length === 0) return
    leaveRun()
    pages.value.push(...items)
  }

  /** Ids are not checked for uniqueness, so every page with the id goes. */
  function removePage(id: string): void {
    const kept = pages.value.filter((page) => page.id !== id)
    if (kept.length !== pages.value.length) leaveRun()
    pages.value = kept
  }

  /** Moves the page at `from` to position `to` of the list without it; `to` past the end means last. */
  function reorderPages(from: number, to: number): void {
    if (from === to) return
    const [moved] = pages.value.splice(from, 1)
    if (moved === undefined) return
    pages.value.splice(to, 0, moved)
    leaveRun()
  }

  function clearPages(): void {
    leaveRun()
    pages.value = []
  }

  function setResult(value: RecognitionResult): void {
    result.value = value
  }

  function clearAll(): void {
    leaveRun()
    pages.value = []
    result.value = null
    recognizing.value = false
  }

  return {
    pages,
    result,
    recognizing,
    startRun,
    ownsStore,
    addPages,
    removePage,
    reorderPages,
    clearPages,
    setResult,
    clearAll,
  }
})
