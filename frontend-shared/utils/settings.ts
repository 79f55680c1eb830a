// Rules of the settings screen: which settings have a row and what a row shows.
import type { Setting } from '../types/records'

/** Toggles, and selects that have options; settings of any other type have no row. */
export function isShownSetting(s: Setting): boolean {
  if (s.type === 'toggle') return true
  return s.type === 'select' && (s.select_options?.length ?? 0) > 0
}

/** The stored value, or the setting's default when none is stored. */
export function currentSettingValue(s: Setting, values: Readonly<Record<string, string>>): string {
  // A plain read (not hasOwnProperty), so that a reactive map tracks keys added later.
  const v: unknown = values[s.key]
  return typeof v === 'string' ? v : s.default_value
}

/** A toggle is on only for the exact text "true". */
export function isToggleOn(value: string): boolean {
  return value === 'true'
}
