// The help screen's content and the server change it may offer.
import { core } from '@shared/bridge'
import { getUser } from '@shared/composables/useUser'
import type { FAQConfig } from '@shared/types/records'
import { changeServerFailure } from '@/utils/changeServer'
import { useSelectedKeyType } from './useConnection'
import { loadUser } from './useUser'

export interface HelpContent {
  faq: FAQConfig | null
  /** The service offers a server change for this subscription, connection kind and country. */
  changeOffered: boolean
  keyType: string
  countryCode: string
}

async function settled<T>(p: Promise<T>, fallback: T): Promise<T> {
  try {
    return await p
  } catch (e) {
    console.error('help: call failed:', e)
    return fallback
  }
}

/** The kind a server change is for: the chosen one, else the configuration's first. */
async function changeServerKind(): Promise<string> {
  const selected = useSelectedKeyType().value
  if (selected) return selected
  const connections = await settled(core.GetConnections(), null)
  return connections?.[0]?.key_type ?? ''
}

/**
 * Collects everything the screen shows; a failed call counts as its empty answer. The stored user is
 * loaded when none is signed in yet.
 */
export async function loadHelp(): Promise<HelpContent> {
  const content: HelpContent = { faq: null, changeOffered: false, keyType: '', countryCode: '' }
  const [faq, enabled] = await Promise.all([settled(core.GetFAQConfig(), null), settled(core.IsChangeServerEnabled(), false)])
  content.faq = faq
  if (!getUser()?.public_request_id) await loadUser()
  if (enabled !== true) return content

  content.keyType = await changeServerKind()
  const prefs = await settled(core.LoadPreferences(), null)
  content.countryCode = prefs?.selected_iso_country_code ?? ''

  const id = getUser()?.public_request_id
  if (!id) return content
  const check = await settled(core.CheckChangeServer(id, content.keyType, content.countryCode), null)
  content.changeOffered = check?.data?.is_change_server_available === true
  return content
}

/**
 * Changes the server of subscription `id`: null when it was changed, else the failure inside the
 * answer (see changeServerFailure). A failed call rejects.
 */
export async function changeServer(id: string, keyType: string, countryCode: string): Promise<unknown> {
  return changeServerFailure(await core.ChangeServer(id, keyType, countryCode))
}
