// Sign-in callbacks: the URLs that started the application (cold start) and those that arrive
// while it runs (warm start), both taken at once.
import { getCurrentScope, onScopeDispose } from 'vue'
import { getCurrent, onOpenUrl } from '../platform/deepLink'
import type { UnlistenFn } from '../platform/event'
import { router } from '../router'
import { useAuthStore } from '../stores/auth'

const CALLBACK_SCHEMES = ['lumora-omr:', 'lumora-omr-dev:']

/** A URL as the log may show it: up to its first "?", so that no token reaches the log. */
function forLog(url: string): string {
  const query = url.indexOf('?')
  return query < 0 ? url : url.slice(0, query)
}

export function useDeepLink(): { handleUrl: (url: string) => void } {
  const auth = useAuthStore()
  let unlisten: UnlistenFn | null = null
  let disposed = false

  function handleUrl(text: string): void {
    try {
      console.log('[DeepLink] handleUrl:', forLog(text))
      let url: URL
      try {
        url = new URL(text)
      } catch {
        console.warn('[DeepLink] invalid URL:', forLog(text))
        return
      }
      if (!CALLBACK_SCHEMES.includes(url.protocol) || url.hostname !== 'callback') {
        console.log('[DeepLink] not a callback URL, ignoring')
        return
      }
      const token = url.searchParams.get('token')
      if (!token) {
        console.warn('[DeepLink] no token in callback URL')
        return
      }
      console.log('[DeepLink] received token, length:', [...token].length)
      auth.handleCallbackToken(token)
      router.replace('/').catch((e: unknown) => console.error('[DeepLink] navigation error:', e))
      void auth.fetchMe()
    } catch (e) {
      console.error('[DeepLink] handleUrl error:', e)
    }
  }

  function handleAll(urls: string[]): void {
    for (const url of urls) handleUrl(url)
  }

  getCurrent().then(
    (urls) => {
      if (Array.isArray(urls) && urls.length > 0) {
        console.log('[DeepLink] cold start URLs:', urls.map(forLog))
        handleAll(urls)
      } else {
        console.log('[DeepLink] no cold start URL')
      }
    },
    (e: unknown) => console.error('[DeepLink] getCurrent error:', e),
  )

  onOpenUrl((urls) => {
    const list = Array.isArray(urls) ? urls : []
    console.log('[DeepLink] warm start URLs:', list.map(forLog))
    handleAll(list)
  }).then(
    (remove) => {
      if (disposed) remove()
      else unlisten = remove
    },
    (e: unknown) => console.error('[DeepLink] onOpenUrl error:', e),
  )

  if (getCurrentScope()) {
    onScopeDispose(() => {
      disposed = true
      unlisten?.()
      unlisten = null
    })
  }

  return { handleUrl }
}
