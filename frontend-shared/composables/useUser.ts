// The user store: the signed-in user's UserData in the global state.
import { computed } from 'vue'
import type { Request, UserData } from '../types/records'
import { globalState } from './useGlobalState'

export function getUser(): UserData | null {
  return globalState.user
}

export function setUser(user: UserData): void {
  globalState.user = user
}

export function clearUser(): void {
  globalState.user = null
}

/** True while the store holds a user. */
export const isAuthenticated = computed(() => globalState.user !== null)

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
