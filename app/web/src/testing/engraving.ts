// For the score viewer's tests, whose engraving requests are answered on the test's thread through
// a module import (testing/inProcessEngraver.ts).
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { vi } from 'vitest'

/** Until every request to the engraver has landed and its page is drawn. */
export async function engravingSettled(): Promise<void> {
  await flushPromises()
  await vi.dynamicImportSettled()
  await flushPromises()
}

/** A click, and the render it starts. */
export async function press(wrapper: VueWrapper, selector: string): Promise<void> {
  await wrapper.find(selector).trigger('click')
  await engravingSettled()
}
