// Subscription rules and texts of the profile screen.
import type { UserData } from '@shared/types/records'
import { isExpired, isTrialStatus, parsePaidUntil } from '@shared/utils/subscription'

/** Premium is active for a paid (not trial) subscription that has not expired and is not blocked. */
export function isPremiumActive(user: UserData | null, now: number): boolean {
  if (!user) return false
  if (isTrialStatus(user.simplified_status) || user.simplified_status === 'blocked') return false
  return !isExpired(parsePaidUntil(user.paid_until), now)
}

/** The label under the e-mail. */
export function profileStatusLabel(status: string | null | undefined, premiumActive: boolean): string {
  switch (status) {
    case 'trial':
      return 'Пробный период'
    case 'trial_expired':
      return 'Пробный период истёк'
    case 'blocked':
      return 'Заблокирован'
    default:
      return premiumActive ? 'Premium' : 'Premium истёк'
  }
}

const MONTHS_GENITIVE = [
  'января',
  'февраля',
  'марта',
  'апреля',
  'мая',
  'июня',
  'июля',
  'августа',
  'сентября',
  'октября',
  'ноября',
  'декабря',
] as const

/** An instant in local time as "5 марта в 09:07". */
export function formatDateTimeRu(ms: number): string {
  const d = new Date(ms)
  const hh = String(d.getHours()).padStart(2, '0')
  const mm = String(d.getMinutes()).padStart(2, '0')
  return `${d.getDate()} ${MONTHS_GENITIVE[d.getMonth()]} в ${hh}:${mm}`
}
