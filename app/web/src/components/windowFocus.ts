import { listen, WINDOW_BLUR, WINDOW_FOCUS, type UnlistenFn } from '../platform/event'

// The front end lives in the one window "main".
const MAIN_WINDOW = 'main'

/**
 * Follows the main window's focus: the handler gets true when focus is gained and false when
 * it is lost. One removal function ends both subscriptions.
 */
export async function onWindowFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
  const target = { kind: 'Window', label: MAIN_WINDOW } as const
  const unlistenFocus = await listen(WINDOW_FOCUS, () => handler(true), { target })
  let unlistenBlur: UnlistenFn
  try {
    unlistenBlur = await listen(WINDOW_BLUR, () => handler(false), { target })
  } catch (e) {
    unlistenFocus()
    throw e
  }
  return () => {
    unlistenFocus()
    unlistenBlur()
  }
}
