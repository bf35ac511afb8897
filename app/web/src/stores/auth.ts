// Stand-in: the real sign-in store replaces this one.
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
  const isLoggedIn = computed(() => typeof token.value === 'string' && token.value.length > 0)
  return { token, user, isLoggedIn }
})
