// Page-wide state kept for the life of the page (never on disk): one typed object that every screen sees.
import { reactive } from 'vue'
import type { UserData } from '../types/records'
import type { VPNState } from '../types/vpnState'

export interface GlobalState {
  /** The signed-in user's stored snapshot (useUser); null when nobody is signed in. */
  user: UserData | null
  /** The dashboard's picture of the connection. */
  vpnState: VPNState
  /** The chosen connection kind (a `key_type` of the configuration); empty until the tabs load. */
  selectedKeyType: string
}

function initialState(): GlobalState {
  return { user: null, vpnState: 'disconnected', selectedKeyType: '' }
}

export const globalState: GlobalState = reactive(initialState())

/** Puts every value back to its start (tests only). */
export function resetGlobalStateForTests(): void {
  Object.assign(globalState, initialState())
}
