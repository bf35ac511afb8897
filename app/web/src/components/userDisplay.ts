import type { UserProfile } from '../services/api'

// Character-wise, so a name that starts with an emoji keeps it whole.
const chars = (text: string) => Array.from(text)

/** The avatar's letter: the nickname's first character, else the phone's, else "?". */
export function avatarLetter(user: UserProfile | null): string {
  return chars(user?.wechat_nickname ?? '')[0] ?? chars(user?.phone ?? '')[0] ?? '?'
}

/** "138****5678": numbers of 7 characters or more hide all but their first 3 and last 4. */
export function maskPhone(phone: string | undefined): string {
  const c = chars(phone ?? '')
  if (c.length < 7) return c.join('')
  return `${c.slice(0, 3).join('')}****${c.slice(-4).join('')}`
}

export function displayName(user: UserProfile | null): string {
  return user?.wechat_nickname || '用户'
}
