// Runs an action when the window regains focus after at least 10 seconds away.
export const FOCUS_REFRESH_AFTER_MS = 10_000

export interface FocusRefreshOptions {
  target?: Pick<Window, 'addEventListener' | 'removeEventListener'>
  now?: () => number
}

/** Starts watching focus; returns the function that stops it. */
export function useAppFocusRefresh(action: () => unknown, options: FocusRefreshOptions = {}): () => void {
  const target = options.target ?? window
  const now = options.now ?? Date.now
  let blurredAt: number | null = null

  const onBlur = () => {
    blurredAt = now()
  }
  const onFocus = () => {
    if (blurredAt === null) return
    const away = now() - blurredAt
    blurredAt = null
    if (away >= FOCUS_REFRESH_AFTER_MS) {
      void Promise.resolve()
        .then(action)
        .catch((e) => console.error('Focus refresh failed', e))
    }
  }
  target.addEventListener('blur', onBlur)
  target.addEventListener('focus', onFocus)
  return () => {
    target.removeEventListener('blur', onBlur)
    target.removeEventListener('focus', onFocus)
  }
}
