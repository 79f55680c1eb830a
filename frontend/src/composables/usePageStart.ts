// The page start sequence: the self-install comes first; the user is loaded only when none is needed.
import { core } from '@shared/bridge'
import { useAppFocusRefresh } from '@shared/composables/useAppFocusRefresh'
import { resetUpdate, setRetryCallback, startUpdate } from '@shared/composables/useUpdateProgress'
import { loadUser, refreshRequest } from './useUser'

/** Resets the progress state, asks for a self-install and shows the progress when one starts. */
export async function installAttempt(): Promise<boolean> {
  resetUpdate()
  let installing = false
  try {
    installing = await core.StartInstallIfNeeded()
  } catch (e) {
    console.error('StartInstallIfNeeded failed:', e)
  }
  if (installing) startUpdate()
  return installing
}

/**
 * Runs the start sequence; returns the function that undoes its listeners.
 * `target` receives the "online" listener (the window by default).
 */
export async function startPage(target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): Promise<() => void> {
  const onOnline = () => void installAttempt()
  setRetryCallback(installAttempt)
  target.addEventListener('online', onOnline)
  let stopFocus: () => void = () => {}
  const stop = () => {
    target.removeEventListener('online', onOnline)
    stopFocus()
  }

  // The user is not loaded while the program installs itself (it ends shortly afterwards).
  if (await installAttempt()) return stop
  await loadUser()
  await refreshRequest()
  stopFocus = useAppFocusRefresh(refreshRequest, { target })
  return stop
}
