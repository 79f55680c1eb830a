// The settings the remote configuration declares and the values the backend stores for them.
import { core } from '../bridge'
import type { Setting } from '../types/records'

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
