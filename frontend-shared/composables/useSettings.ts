// The settings the remote configuration declares and the values the backend stores for them.
import { core } from '../bridge'
import { errorText } from '../bridge'
import type { Connection, ConnectOptions, Setting } from '../types/records'
import { logUI } from './useLog'
import { connectOptionsFor, currentKind, splitRoutingOffered } from '../utils/splitRouting'

/** The declared settings, in the configuration's order (none when it declares none). */
export async function loadSettings(): Promise<Setting[]> {
  return (await core.GetSettings()) ?? []
}

/** The settings and their stored values, asked for together. */
export async function loadSettingsWithValues(): Promise<{ settings: Setting[]; values: Record<string, string> }> {
  const [list, stored] = await Promise.all([core.GetSettings(), core.GetSettingValues()])
  return { settings: list ?? [], values: stored ?? {} }
}

/** Stores one value; rejects with the backend's text when it refuses it. */
export function updateSetting(key: string, value: string): Promise<void> {
  return core.UpdateSetting(key, value)
}

/** The configuration's connection kinds (none when it lists none). */
export async function loadConnectionKinds(): Promise<Connection[]> {
  return (await core.GetConnections()) ?? []
}

/** Whether the settings screen has the split-routing switch for the kind `selected`; false on any failure. */
export async function splitRoutingSwitchShown(selected: string): Promise<boolean> {
  try {
    const [kinds, values] = await Promise.all([loadConnectionKinds(), core.GetSettingValues()])
    return splitRoutingOffered(currentKind(kinds, selected), values ?? {})
  } catch {
    return false
  }
}

/**
 * The options of a connect of the kind `selected` among `kinds`: split routing when the kind offers it
 * and the stored switch is on; null (a plain connect) otherwise, and when the values cannot be read.
 */
export async function storedConnectOptions(kinds: readonly Connection[], selected: string): Promise<ConnectOptions | null> {
  const kind = currentKind(kinds, selected)
  if (!kind?.is_local_routing_available) return null
  try {
    return connectOptionsFor(kind, (await core.GetSettingValues()) ?? {})
  } catch (e) {
    logUI(`GetSettingValues error ${errorText(e)}`)
    return null
  }
}
