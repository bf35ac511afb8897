import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { PageItem, RecognitionResult } from '../types'

/** The working set of one recognition, shared by the recognize and result views; never persisted. */
export const useRecognitionStore = defineStore('recognition', () => {
  /** In recognition order: position i is page i + 1. */
  const pages = ref<PageItem[]>([])
  const result = ref<RecognitionResult | null>(null)
  const recognizing = ref(false)

  function addPages(items: PageItem[]): void {
    pages.value.push(...items)
  }

  /** Ids are not checked for uniqueness, so every page with the id goes. */
  function removePage(id: string): void {
    pages.value = pages.value.filter((page) => page.id !== id)
  }

  /** Moves the page at `from` to position `to` of the list without it; `to` past the end means last. */
  function reorderPages(from: number, to: number): void {
    if (from === to) return
    const [moved] = pages.value.splice(from, 1)
    if (moved === undefined) return
    pages.value.splice(to, 0, moved)
  }

  function clearPages(): void {
    pages.value = []
  }

  function setResult(value: RecognitionResult): void {
    result.value = value
  }

  function clearAll(): void {
    pages.value = []
    result.value = null
    recognizing.value = false
  }

  return { pages, result, recognizing, addPages, removePage, reorderPages, clearPages, setResult, clearAll }
})
