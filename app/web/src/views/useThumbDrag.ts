import { ref } from 'vue'

/** Distance in CSS pixels from the press point at which a press on a thumbnail becomes a drag. */
export const DRAG_THRESHOLD_PX = 5

export interface ThumbDragOptions {
  /** Moves the page at `from` to `to`; called once, at the release. */
  reorder(from: number, to: number): void
  /** A press released before it became a drag is a click on the thumbnail at `index`. */
  click(index: number): void
}

/**
 * Pointer-driven reordering of the thumbnail grid. Pointer events rather than the browser's
 * drag and drop, so mouse, pen and touch behave alike; the drop target is the last thumbnail
 * (an element with `data-thumb-index`) the pointer passed over.
 */
export function useThumbDrag(options: ThumbDragOptions) {
  const isDragging = ref(false)
  const dragFromIndex = ref<number | null>(null)
  const dragOverIndex = ref<number | null>(null)
  let pressIndex = -1
  let pressX = 0
  let pressY = 0
  let pressBecameDrag = false

  function onThumbPointerDown(event: PointerEvent, index: number): void {
    // The thumbnail's own buttons keep their click.
    if (event.target instanceof Element && event.target.closest('.thumb-btn')) return
    if (event.button !== 0) return
    pressIndex = index
    pressX = event.clientX
    pressY = event.clientY
    pressBecameDrag = false
  }

  function onPointerMove(event: PointerEvent): void {
    if (pressIndex < 0) return
    if (!isDragging.value) {
      const distance = Math.hypot(event.clientX - pressX, event.clientY - pressY)
      if (distance < DRAG_THRESHOLD_PX) return
      isDragging.value = true
      pressBecameDrag = true
      dragFromIndex.value = pressIndex
      dragOverIndex.value = pressIndex
    }
    const hit = document.elementFromPoint(event.clientX, event.clientY)
    const thumb = hit?.closest('[data-thumb-index]')
    const index = Number.parseInt(thumb?.getAttribute('data-thumb-index') ?? '', 10)
    if (!Number.isNaN(index)) dragOverIndex.value = index
  }

  function onPointerUp(): void {
    const from = dragFromIndex.value
    const to = dragOverIndex.value
    if (isDragging.value && from !== null && to !== null && from !== to) options.reorder(from, to)
    if (!pressBecameDrag && pressIndex >= 0) options.click(pressIndex)
    pressIndex = -1
    dragFromIndex.value = null
    dragOverIndex.value = null
    isDragging.value = false
  }

  return { isDragging, dragFromIndex, dragOverIndex, onThumbPointerDown, onPointerMove, onPointerUp }
}
