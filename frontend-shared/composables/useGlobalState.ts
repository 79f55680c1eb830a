// Page-wide state kept for the life of the page (never on disk).
import { reactive, ref, type Ref } from 'vue'

/** One reactive map for values that every screen sees (the signed-in user lives under "user"). */
export const globalState: Record<string, unknown> = reactive({})

export function setGlobalState(key: string, value: unknown): void {
  globalState[key] = value
}

export function getGlobalState<T = unknown>(key: string): T | undefined {
  return globalState[key] as T | undefined
}

export function removeGlobalState(key: string): void {
  delete globalState[key]
}

const pageState = new Map<string, Ref<unknown>>()

/**
 * A named value that survives moving between screens, e.g. usePageState('brenvo:vpnState', 'disconnected').
 * The first caller's initial value wins; later callers get the same ref.
 */
export function usePageState<T>(key: string, initial: T): Ref<T> {
  let r = pageState.get(key)
  if (!r) {
    r = ref(initial) as Ref<unknown>
    pageState.set(key, r)
  }
  return r as Ref<T>
}

/** Forgets every page-state value and the global map (tests only). */
export function resetPageStateForTests(): void {
  pageState.clear()
  for (const k of Object.keys(globalState)) delete globalState[k]
}
