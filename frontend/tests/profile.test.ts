import { describe, expect, it, vi } from 'vitest'
import LayoutDefaultLayout from '@shared/layouts/LayoutDefaultLayout.vue'
import { globalState } from '@shared/composables/useGlobalState'
import { useNotifications } from '@shared/composables/useNotifications'
import { getUser } from '@shared/composables/useUser'
import type { UserData } from '@shared/types/records'
import Profile from '@/pages/Profile.vue'
import { formatDateTimeRu, isPremiumActive, profileStatusLabel } from '@/utils/profile'
import { mountAt, settle, storedUser, type Answers } from './helpers'

const DAY = 86_400_000
const now = Date.parse('2026-03-01T12:00:00Z')
const user = (status: string, paidUntil: string) => storedUser({ simplified_status: status, paid_until: paidUntil })
const future = new Date(now + 3 * DAY).toISOString()
/** A paragraph's text with its line breaks as "|". */
const lines = (el: Element) => el.innerHTML.replace(/<br[^>]*>/g, '|')
const past = new Date(now - 60_000).toISOString()
/** What the screen asks for when it opens. */
const LOADING = ['GetSettings', 'GetRequest', 'GetConnections', 'GetSettingValues']

describe('Premium', () => {
  it.each([
    ['active', future, true, 'Premium'],
    ['paid', future, true, 'Premium'],
    ['active', past, false, 'Premium истёк'],
    ['active', new Date(now).toISOString(), false, 'Premium истёк'],
    ['active', '', false, 'Premium истёк'],
    ['active', 'not a date', false, 'Premium истёк'],
    ['trial', future, false, 'Пробный период'],
    ['trial_expired', future, false, 'Пробный период истёк'],
    ['blocked', future, false, 'Заблокирован'],
  ])('status %j until %j: active %s, label %j', (status, paidUntil, active, label) => {
    expect(isPremiumActive(user(status, paidUntil), now)).toBe(active)
    expect(profileStatusLabel(status, active)).toBe(label)
  })

  it('is not active without a user', () => {
    expect(isPremiumActive(null, now)).toBe(false)
  })

  it('writes the paid-until instant in Russian with two-digit time', () => {
    expect(formatDateTimeRu(new Date(2026, 2, 5, 9, 7).getTime())).toBe('5 марта в 09:07')
    expect(formatDateTimeRu(new Date(2027, 11, 31, 23, 59).getTime())).toBe('31 декабря в 23:59')
  })
})

const mountProfile = (u: UserData, answers: Answers = {}) =>
  mountAt(
    { components: { LayoutDefaultLayout, Profile }, template: '<LayoutDefaultLayout><Profile /></LayoutDefaultLayout>' },
    '/profile',
    answers,
    { user: u },
  )

describe('Profile', () => {
  it('a paid user with 3 days left sees Premium, the remaining time and the date', async () => {
    const until = new Date(Date.now() + 3 * DAY + 3_600_000)
    const { w } = await mountProfile(user('active', until.toISOString()), { GetSettings: () => [{ key: 'k' }] })
    expect(w.get('[data-testid="profile-status"]').text()).toBe('Premium')
    const block = w.get('[data-testid="profile-subscription"]').text()
    expect(block).toContain('Осталось 3 дня')
    expect(block).toContain(`Доступно до ${formatDateTimeRu(until.getTime())}`)
    expect(block).toContain('Управление подпиской')
    expect(w.find('[data-avatar="member"]').exists()).toBe(true)
    expect(w.findAll('.profile__item').map((b) => b.text())).toEqual(['Настройки', 'Помощь', 'Выйти из аккаунта'])
    w.unmount()
  })

  it('a trial sees its upsell, an expired paid user the renewal, and without settings no entry', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    const trial = await mountProfile(user('trial', new Date(Date.now() + DAY).toISOString()), { GetSettings: () => [] })
    expect(trial.w.get('[data-testid="profile-status"]').text()).toBe('Пробный период')
    expect(lines(trial.w.get('.profile__text').element)).toBe('Чтобы смотреть без ограничений 24/7,|давайте подберем тариф')
    expect(trial.w.find('[data-avatar="trial"]').exists()).toBe(true)
    expect(trial.w.findAll('.profile__item').map((b) => b.text())).toEqual(['Помощь', 'Выйти из аккаунта'])
    trial.w.unmount()

    const lapsed = await mountProfile(user('active', new Date(Date.now() - DAY).toISOString()), {
      GetSettings: () => {
        throw 'storage is not initialized'
      },
    })
    expect(lapsed.w.get('[data-testid="profile-status"]').text()).toBe('Premium истёк')
    const block = lapsed.w.get('[data-testid="profile-subscription"]')
    expect(lines(block.get('.profile__text').element)).toBe('Продлите подписку, чтобы продолжить|пользоваться без ограничений')
    expect(block.text()).toContain('Ваш Premium истёк')
    expect(block.text()).not.toContain('Доступно до')
    await block.get('button').trigger('click')
    expect(lapsed.bridge.runtimeCalls.map((c) => c.args[0])).toEqual(['https://pay.example/r1'])
    expect(lapsed.bridge.callsOf('LogUI')).toEqual([['GetSettings error storage is not initialized']])
    expect(lapsed.w.findAll('.profile__item')).toHaveLength(2)
    lapsed.w.unmount()
  })

  it('without declared settings, the entry is there while the chosen kind offers split routing over AmneziaWG', async () => {
    const kinds = [
      { title: 'Обычный', key_type: 'plain', relative_path: 'p', localized_title: null, is_local_routing_available: false, local_routing_link: null },
      { title: 'С обходом', key_type: 'local', relative_path: 'l', localized_title: null, is_local_routing_available: true, local_routing_link: null },
    ]
    const cases: Array<[string, string, Record<string, string>, boolean]> = [
      // chosen kind, stored values, entry shown
      ['local', 'local', { local_route: 'false' }, true],
      ['plain', 'plain', {}, false],
      ['local over VLESS', 'local', { vpn_type: 'vless' }, false],
    ]
    for (const [name, selected, values, shown] of cases) {
      globalState.selectedKeyType = selected
      const { w } = await mountProfile(user('active', future), { GetSettings: () => [], GetConnections: () => kinds, GetSettingValues: () => values })
      expect(w.findAll('.profile__item').map((b) => b.text()).includes('Настройки'), name).toBe(shown)
      w.unmount()
    }
  })

  it('sign-out asks first; "Отменить" keeps everything, "Выйти" disconnects, clears and goes to "/login"', async () => {
    const { bridge, router, w } = await mountProfile(user('active', future), {
      DisconnectAWG: () => {
        throw 'tunnel manager is not initialized'
      },
    })
    const n = useNotifications()
    await w.get('.profile__item--exit').trigger('click')
    expect(n.blockingNotifications.value).toMatchObject([
      { message: 'Уверены, что хотите выйти из аккаунта?', primaryLabel: 'Выйти', secondaryLabel: 'Отменить', closable: false },
    ])
    const card = () => w.get('[role="dialog"]').findAll('button')
    expect(card().map((b) => b.text())).toEqual(['Выйти', 'Отменить'])
    await card()[1]!.trigger('click')
    expect(n.isActive.value).toBe(false)
    expect(bridge.calls.filter((c) => !LOADING.includes(c.method))).toEqual([])

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await w.get('.profile__item--exit').trigger('click')
    await card()[0]!.trigger('click')
    await settle()
    expect(bridge.calls.map((c) => c.method).filter((m) => !LOADING.includes(m))).toEqual([
      'DisconnectAWG',
      'LogUI',
      'ClearUserData',
    ])
    expect(bridge.callsOf('LogUI')).toEqual([['disconnect on logout error tunnel manager is not initialized']])
    expect(getUser()).toBeNull()
    expect(router.currentRoute.value.path).toBe('/login')
    // The blocking notification stays for good unless removed: no timer was set for it.
    expect(vi.getTimerCount()).toBe(0)
    w.unmount()
  })
})
