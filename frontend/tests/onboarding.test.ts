import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import Onboarding from '@/pages/Onboarding.vue'
import { mountAt, settle, type Answers } from './helpers'

const mountOnboarding = (answers: Answers = {}) => mountAt(Onboarding, '/', answers, { settle: false })

const heading = (w: ReturnType<typeof mount>) => w.get('h1').text()
const click = async (w: ReturnType<typeof mount>, label: string) => {
  const b = w.findAll('button').find((x) => x.text() === label)
  if (!b) throw new Error(`no button "${label}"`)
  await b.trigger('click')
  await settle()
}

describe('Onboarding', () => {
  it('closes the splash after 1.5 s, or at once on a click', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const a = await mountOnboarding()
    expect(a.w.get('.onboarding__splash-text').element.innerHTML.replace(/<br[^>]*>/, '|')).toBe('Оставайтесь на связи|с реальностью')
    vi.advanceTimersByTime(1499)
    await settle()
    expect(a.w.find('[data-testid="onboarding-splash"]').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await settle()
    expect(heading(a.w)).toBe('Начинаем с YouTube')
    a.w.unmount()

    const b = await mountOnboarding()
    await b.w.get('[data-testid="onboarding-splash"]').trigger('click')
    expect(heading(b.w)).toBe('Начинаем с YouTube')
    b.w.unmount()
  })

  it.each([
    ['Разрешить', 'true'],
    ['Позже', 'false'],
  ])('"%s" stores notifications=%s when the product declares the setting, then goes on', async (label, value) => {
    const { bridge, router, w } = await mountOnboarding({
      GetSettings: () => [{ key: 'theme' }, { key: 'notifications', type: 'toggle' }],
    })
    await w.get('[data-testid="onboarding-splash"]').trigger('click')
    await click(w, 'Уже готов смотреть')
    expect(heading(w)).toBe('Уведомим о продлении подписки')
    await click(w, label)
    expect(bridge.callsOf('UpdateSetting')).toEqual([['notifications', value]])
    expect(w.get('h1').element.innerHTML.replace(/<br[^>]*>/, '|')).toBe('Вам доступны|24 часа Premium')
    expect(w.findAll('.onboarding__feature').map((f) => f.text())).toEqual([
      'Доступ ко всему интернету',
      'Стриминг в 4K',
      'Приоритетная поддержка',
      'Несколько устройств',
    ])
    await click(w, 'Отлично')
    expect(router.currentRoute.value.path).toBe('/login')
    w.unmount()
  })

  it('makes no setting call without the setting, and logs a failure but goes on', async () => {
    const { bridge, w } = await mountOnboarding({ GetSettings: () => [{ key: 'theme' }] })
    await w.get('[data-testid="onboarding-splash"]').trigger('click')
    await click(w, 'Уже готов смотреть')
    await click(w, 'Разрешить')
    expect(bridge.callsOf('UpdateSetting')).toHaveLength(0)
    w.unmount()

    const failing = await mountOnboarding({
      GetSettings: () => [{ key: 'notifications' }],
      UpdateSetting: () => {
        throw 'storage is not initialized'
      },
    })
    await failing.w.get('[data-testid="onboarding-splash"]').trigger('click')
    await click(failing.w, 'Уже готов смотреть')
    await click(failing.w, 'Позже')
    expect(failing.bridge.callsOf('LogUI')).toEqual([['onboarding notifications=false error storage is not initialized']])
    expect(failing.w.find('[data-step="3"]').exists()).toBe(true)
    failing.w.unmount()
  })
})
