// Stand-in: the real deep-link sign-in handler replaces this module.
export function useDeepLink(): { handleUrl: (url: string) => void } {
  return { handleUrl: () => {} }
}
