// The sign-in store: the token (signed in rests on it alone) and the profile read with it.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api, ApiError, type UserProfile } from '../services/api'
import { readToken, restoreToken as restoreStoredToken, writeToken } from '../services/tokenStorage'

export const useAuthStore = defineStore('auth', () => {
  const token = ref<string | null>(readToken())
  const user = ref<UserProfile | null>(null)
  const loading = ref(false)
  const isLoggedIn = computed(() => typeof token.value === 'string' && token.value.length > 0)

  // The secret store answers asynchronously; a sign-in or sign-out meanwhile wins over it.
  const restored = restoreStoredToken().then(() => {
    token.value = readToken()
  })

  /** Resolves once the stored token has been read; the shell awaits it before its first fetchMe. */
  function restoreToken(): Promise<void> {
    return restored
  }

  function handleCallbackToken(next: string): void {
    token.value = next
    void writeToken(next)
  }

  async function fetchMe(): Promise<void> {
    if (!token.value) {
      user.value = null
      return
    }
    loading.value = true
    console.log('[AuthStore] fetchMe calling api.me()...')
    // The token the request is sent with: a sign-in that lands while it waits is not its to undo.
    const sentWith = readToken()
    try {
      const profile = await api.me()
      console.log('[AuthStore] fetchMe result:', profile)
      user.value = profile
    } catch (e) {
      console.error('[AuthStore] fetchMe error:', e)
      const rejected = e instanceof ApiError && (e.code === 401 || e.httpStatus === 401)
      if (rejected && readToken() === sentWith) clearSession()
    } finally {
      loading.value = false
    }
  }

  async function logout(): Promise<void> {
    if (token.value) {
      try {
        await api.logout()
      } catch {
        // The local sign-out happens whatever the service says.
      }
    }
    await endSession()
  }

  /** Signs out locally at once; resolves once the secret store has been told (or has failed). */
  function endSession(): Promise<void> {
    token.value = null
    user.value = null
    return writeToken(null)
  }

  function clearSession(): void {
    void endSession()
  }

  return { token, user, loading, isLoggedIn, restoreToken, handleCallbackToken, fetchMe, logout, clearSession }
})
