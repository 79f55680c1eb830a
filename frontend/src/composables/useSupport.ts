// The ways to support: the contact channels, the support chat's address and the diagnostic text.
import { core } from '@shared/bridge'
import { getUser } from '@shared/composables/useUser'
import { supportChatAddress } from '@/utils/support'

/** The Telegram link and the e-mail address of support (either may be empty). */
export async function supportContacts(): Promise<{ link: string; email: string }> {
  const [link, email] = await Promise.all([core.GetSupportLink(), core.GetSupportEmail()])
  return { link: link ?? '', email: email ?? '' }
}

/** The support chat's address, carrying the user's e-mail, the device id and the addresses. */
export async function supportChatURL(): Promise<string> {
  const info = await core.GetSystemInfo()
  const base = await core.GetSupportChatURL()
  return supportChatAddress(base ?? '', getUser()?.email ?? '', info)
}

/** Puts `text` on the clipboard. */
export function copyToClipboard(text: string): Promise<void> {
  return core.SetClipboardText(text)
}

/** Puts the diagnostic information for the support team on the clipboard. */
export async function copySupportInfo(): Promise<void> {
  const info = (await core.GetSystemInfo()) ?? {}
  const text = await core.GenerateSupportInfo(
    info.public_request_id ?? '',
    info.device_id ?? '',
    info.client_ip ?? '',
    info.server_ip ?? '',
  )
  await copyToClipboard(text ?? '')
}
