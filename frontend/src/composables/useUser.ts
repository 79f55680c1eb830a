// The user service of this product: the shared store plus the backend calls that fill and clear it.
import { core, errorText } from '@shared/bridge'
import { logUI } from '@shared/composables/useLog'
import {
  clearUser,
  getUser,
  isAuthenticated,
  setUser,
  userDataFromRequest,
  useUserBase,
} from '@shared/composables/useUser'
import type { Request, UserData } from '@shared/types/records'

/** Loads the stored user into the store; null when none is stored or the call fails. */
export async function loadUser(): Promise<UserData | null> {
  try {
    const user = await core.LoadUserData()
    if (!user) return null
    setUser(user)
    return user
  } catch (e) {
    console.error('Failed to load user data:', e)
    return null
  }
}

/** Stores the subscription record on disk, then makes it the signed-in user. Failures are passed on. */
export async function saveUser(request: Request): Promise<void> {
  try {
    await core.SaveUserData(request)
  } catch (e) {
    console.error('Failed to save user data:', e)
    throw e
  }
  setUser(userDataFromRequest(request))
}

/** Forgets the stored user on disk and in the store (sign-out). Failures are passed on. */
export async function clearUserStorage(): Promise<void> {
  try {
    await core.ClearUserData()
  } catch (e) {
    console.error('Failed to clear user data:', e)
    throw e
  }
  clearUser()
}

/** Looks the stored subscription up again and saves the answer; failures are only logged. */
export async function refreshRequest(): Promise<void> {
  try {
    const id = getUser()?.public_request_id
    if (!id) return
    const reply = await core.GetRequest(id)
    const request = reply?.data?.request
    if (request) await saveUser(request)
  } catch (e) {
    console.error('Failed to refresh request:', e)
  }
}

/** Sign-out: takes the tunnel down, then forgets the stored user; each failure is only logged. */
export async function signOut(): Promise<void> {
  try {
    await core.DisconnectAWG()
    logUI('disconnect on logout')
  } catch (e) {
    logUI(`disconnect on logout error ${errorText(e)}`)
  }
  try {
    await clearUserStorage()
  } catch (e) {
    logUI(`clear user data on logout error ${errorText(e)}`)
  }
}

export function useUser() {
  return {
    ...useUserBase(),
    isAuthenticated,
    loadUser,
    saveUser,
    clearUserStorage,
    refreshRequest,
    signOut,
  }
}
