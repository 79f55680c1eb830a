// Sign-in by e-mail: the invitation-code flag, the one-time code request and its check.
import { core } from '@shared/bridge'
import type { Request } from '@shared/types/records'

/** Whether the sign-in form asks for an invitation code. */
export async function inviteCodeEnabled(): Promise<boolean> {
  return (await core.IsInviteCodeOnLoginEnabled()) === true
}

/** Asks the service to mail a one-time code; rejects with the backend's text. */
export async function requestOTPCode(email: string, inviteCode: string): Promise<void> {
  await core.GetOTPCode(email, 'mobile_request', inviteCode)
}

/** Checks a one-time code: the subscription it signs in to, or null when the answer holds none. */
export async function checkOTPCode(email: string, code: string): Promise<Request | null> {
  const reply = await core.CheckOTPCode(email, code)
  return reply?.data?.request ?? null
}
