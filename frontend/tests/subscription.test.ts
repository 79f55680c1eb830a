import { describe, expect, it } from 'vitest'
import { formatRemaining, isExpired, parsePaidUntil, pluralRu } from '@shared/utils/subscription'

const MIN = 60_000
const HOUR = 60 * MIN
const DAY = 24 * HOUR
const NOW = Date.parse('2025-03-10T12:00:00Z')

describe('pluralRu', () => {
  it.each([
    [1, 'день'], [21, 'день'], [101, 'день'],
    [2, 'дня'], [3, 'дня'], [4, 'дня'], [22, 'дня'], [104, 'дня'],
    [0, 'дней'], [5, 'дней'], [11, 'дней'], [12, 'дней'], [14, 'дней'], [111, 'дней'], [112, 'дней'], [25, 'дней'],
  ])('%i → %s', (n, word) => {
    expect(pluralRu(n, 'день', 'дня', 'дней')).toBe(word)
  })
})

describe('formatRemaining', () => {
  it.each([
    [47 * HOUR + 59 * MIN, false, 'Осталось 47 часов'],
    [48 * HOUR, false, 'Осталось 2 дня'],
    [30_000, false, 'Осталось 0 минут'],
    [21 * DAY + 5 * HOUR, false, 'Осталось 21 день'],
    [5 * DAY, true, 'Осталось 5 дней'],
    [HOUR, false, 'Осталось 1 час'],
    [HOUR - 1, false, 'Осталось 59 минут'],
    [22 * MIN, false, 'Осталось 22 минуты'],
    [-MIN, false, 'Подписка истекла'],
    [0, true, 'Пробный период завершён'],
  ])('%i ms left (trial %s) → %s', (left, trial, text) => {
    expect(formatRemaining(NOW + left, NOW, trial)).toBe(text)
  })

  it('treats a missing date as nothing left', () => {
    expect(formatRemaining(null, NOW, false)).toBe('Подписка истекла')
    expect(formatRemaining(null, NOW, true)).toBe('Пробный период завершён')
  })
})

describe('parsePaidUntil and isExpired', () => {
  it('reads date-times and refuses empty or unparsable texts', () => {
    expect(parsePaidUntil('2025-03-10T12:00:00Z')).toBe(NOW)
    expect(parsePaidUntil('2025-03-10T15:00:00+03:00')).toBe(NOW)
    expect(parsePaidUntil('')).toBeNull()
    expect(parsePaidUntil(undefined)).toBeNull()
    expect(parsePaidUntil('soon')).toBeNull()
  })

  it('counts a date not after now, or none, as expired', () => {
    expect(isExpired(null, NOW)).toBe(true)
    expect(isExpired(NOW, NOW)).toBe(true)
    expect(isExpired(NOW + 1, NOW)).toBe(false)
  })
})
