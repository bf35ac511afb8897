// Stand-in: the real sign-in store replaces this module.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

export interface UserProfile {
  wechat_nickname?: string
  phone?: string
  [field: string]: unknown
}

export const useAuthStore = defineStore('auth', () => {
  const token = ref<string | null>(null)
  const user = ref<UserProfile | null>(null)
  const loading = ref(false)
  const isLoggedIn = computed(() => typeof token.value === 'string' && token.value !== '')

  async function restoreToken(): Promise<void> {}

  function handleCallbackToken(value: string): void {
    token.value = value
  }

  async function fetchMe(): Promise<void> {
    if (!token.value) user.value = null
  }

  function clearSession(): void {
    token.value = null
    user.value = null
  }

  async function logout(): Promise<void> {
    clearSession()
  }

  return { token, user, loading, isLoggedIn, restoreToken, handleCallbackToken, fetchMe, logout, clearSession }
})
