// The user store: the signed-in user's UserData under the global key "user".
import { computed } from 'vue'
import type { Request, UserData } from '../types/records'
import { globalState, removeGlobalState, setGlobalState } from './useGlobalState'

export const USER_KEY = 'user'

export function getUser(): UserData | null {
  return (globalState[USER_KEY] as UserData | null | undefined) ?? null
}

export function setUser(user: UserData): void {
  setGlobalState(USER_KEY, user)
}

export function clearUser(): void {
  removeGlobalState(USER_KEY)
}

/** True while the store holds any user value. */
export const isAuthenticated = computed(() => globalState[USER_KEY] !== undefined && globalState[USER_KEY] !== null)

/** The stored snapshot derived from a subscription record. */
export function userDataFromRequest(request: Request): UserData {
  const user: UserData = {
    email: request.user?.email ?? '',
    public_request_id: request.public_request_id,
    simplified_status: request.simplified_status,
    paid_until: request.paid_until,
    payment_link: request.payment_link,
    is_brand_new: request.is_brand_new,
  }
  if (request.alias !== undefined) user.alias = request.alias
  if (request.auto_renewal !== undefined) user.auto_renewal = request.auto_renewal
  return user
}

/** Base of the product's user service: the store operations. */
export function useUserBase() {
  return { getUser, setUser, clearUser, isAuthenticated, user: computed(getUser) }
}
