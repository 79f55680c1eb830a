// Subscription texts shared by the dashboard widget and the profile, so both show the same numbers.

/** The paid-until instant in milliseconds, or null when the text is empty or not a date-time. */
export function parsePaidUntil(text: string | null | undefined): number | null {
  if (!text) return null
  const t = Date.parse(text)
  return Number.isNaN(t) ? null : t
}

/** Russian plural form of `n` among (one, few, many). */
export function pluralRu(n: number, one: string, few: string, many: string): string {
  const abs = Math.abs(Math.trunc(n))
  const mod10 = abs % 10
  const mod100 = abs % 100
  if (mod10 === 1 && mod100 !== 11) return one
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return few
  return many
}

/** Expired: no parsable date, or one not after `now`. */
export function isExpired(paidUntil: number | null, now: number): boolean {
  return paidUntil === null || paidUntil <= now
}

/** "Осталось …" in days, hours or minutes, or the expiry text when nothing is left. */
export function formatRemaining(paidUntil: number | null, now: number, trial: boolean): string {
  const left = paidUntil === null ? 0 : paidUntil - now
  if (left <= 0) return trial ? 'Пробный период завершён' : 'Подписка истекла'
  const minutes = Math.floor(left / 60_000)
  const days = Math.floor(minutes / 1440)
  const hours = Math.floor(minutes / 60)
  if (days >= 2) return `Осталось ${days} ${pluralRu(days, 'день', 'дня', 'дней')}`
  if (hours >= 1) return `Осталось ${hours} ${pluralRu(hours, 'час', 'часа', 'часов')}`
  const rest = minutes % 60
  return `Осталось ${rest} ${pluralRu(rest, 'минута', 'минуты', 'минут')}`
}

/** The statuses that count as a trial. */
export function isTrialStatus(status: string | null | undefined): boolean {
  return status === 'trial' || status === 'trial_expired'
}
