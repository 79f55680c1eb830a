import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { useNotifications } from '@shared/composables/useNotifications'
import { setUser } from '@shared/composables/useUser'
import type { UserData } from '@shared/types/records'
import { serviceErrorCode } from '@shared/utils/serviceError'
import HelpPopup from '@/components/HelpPopup.vue'
import Help from '@/pages/Help.vue'
import { useSelectedKeyType } from '@/composables/useConnection'
import { mountAt, settle, storedUser, type Answers } from './helpers'

const user = storedUser({ simplified_status: 'active', payment_link: '' })

const faq = {
  main_description: 'See [status](https://status.example).',
  topics: [
    {
      id: 't1',
      title: 'Подключение',
      questions: [
        { id: 'q1', title: 'Как?', type: 'text', text: 'Нажмите кнопку.', link: 'https://example.com/how' },
        { id: 'q2', title: 'Почему?', type: 'text', text: 'Так устроено.', link: null },
      ],
    },
  ],
}

async function mountHelp(answers: Answers) {
  const mounted = await mountAt(Help, '/help', { GetFAQConfig: () => faq, ...answers })
  await settle()
  return mounted
}

const buttons = (w: ReturnType<typeof mount>) => w.findAll('.help__buttons button').map((b) => b.text())

describe('Help', () => {
  it('shows the content with every answer folded; a click opens and closes one', async () => {
    setUser(user)
    const { bridge, w } = await mountHelp({ IsChangeServerEnabled: () => false })
    expect(w.get('.help__description').text()).toBe('See status.')
    expect(w.findAll('.help__question-head').map((q) => [q.text(), q.attributes('aria-expanded')])).toEqual([
      ['Как?', 'false'],
      ['Почему?', 'false'],
    ])
    const first = w.findAll('.help__question')[0]!
    expect(first.get('.help__answer').attributes('inert')).toBeDefined()
    await first.get('.help__question-head').trigger('click')
    expect(first.classes()).toContain('help__question--open')
    expect(first.get('.help__answer').attributes('inert')).toBeUndefined()
    expect(first.get('.help__link').text()).toBe('https://example.com/how')
    await first.get('.help__link').trigger('click')
    await w.get('.help__description a').trigger('click')
    expect(bridge.runtimeCalls.map((c) => c.args[0])).toEqual(['https://example.com/how', 'https://status.example'])
    await first.get('.help__question-head').trigger('click')
    expect(first.classes()).not.toContain('help__question--open')
    expect(buttons(w)).toEqual(['Написать в поддержку'])
    w.unmount()
  })

  it.each([
    ['server change disabled', { IsChangeServerEnabled: () => false }, false, null],
    ['the service says not available', { CheckChangeServer: () => ({ data: { is_change_server_available: false }, error: null }) }, false, ['req-1', 'awg', 'nl']],
    ['the check fails', { CheckChangeServer: () => { throw 'API Error [blocked]: blocked' } }, false, ['req-1', 'awg', 'nl']],
    ['the flag fails', { IsChangeServerEnabled: () => { throw 'x' } }, false, null],
    ['available', {}, true, ['req-1', 'awg', 'nl']],
  ])('%s: change offered %s', async (_n, answers, offered, checked) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    setUser(user)
    const { bridge, w } = await mountHelp({
      IsChangeServerEnabled: () => true,
      GetConnections: () => [{ title: 'A', key_type: 'awg' }, { title: 'B', key_type: 'vless' }],
      LoadPreferences: () => ({ selected_iso_country_code: 'nl' }),
      CheckChangeServer: () => ({ data: { is_change_server_available: true }, error: null }),
      ...answers,
    })
    expect(buttons(w)).toEqual(offered ? ['Сменить сервер', 'Написать в поддержку'] : ['Написать в поддержку'])
    expect(bridge.callsOf('CheckChangeServer')).toEqual(checked ? [checked] : [])
    w.unmount()
  })

  it('uses the dashboard selection, an empty country on a failure, and loads a missing user first', async () => {
    useSelectedKeyType().value = 'vless'
    const { bridge, w } = await mountHelp({
      GetFAQConfig: () => {
        throw 'help content is not available'
      },
      IsChangeServerEnabled: () => true,
      LoadUserData: () => user,
      LoadPreferences: () => {
        throw 'storage is not initialized'
      },
      CheckChangeServer: () => ({ data: { is_change_server_available: true }, error: null }),
    })
    expect(bridge.callsOf('LoadUserData')).toHaveLength(1)
    expect(bridge.callsOf('GetConnections')).toHaveLength(0)
    expect(bridge.callsOf('CheckChangeServer')).toEqual([['req-1', 'vless', '']])
    // Without content only the header and the buttons are drawn.
    expect(w.find('.help__topic').exists()).toBe(false)
    expect(w.get('.ui-screen-header__title').text()).toBe('Помощь')
    expect(buttons(w)).toEqual(['Сменить сервер', 'Написать в поддержку'])
    w.unmount()
  })

  it('without any subscription the change is never checked', async () => {
    const { bridge, w } = await mountHelp({ IsChangeServerEnabled: () => true, LoadUserData: () => null })
    expect(bridge.callsOf('CheckChangeServer')).toHaveLength(0)
    expect(buttons(w)).toEqual(['Написать в поддержку'])
    w.unmount()
  })
})

describe('service error code', () => {
  it.each([
    ['API Error [change_server_limit_exceeded]: too many', 'change_server_limit_exceeded'],
    ['change server: API Error [no_active_key]: none', 'no_active_key'],
    ['API error (status 502): <html>', ''],
    [{ code: 'no_active_key', localized_message: '' }, 'no_active_key'],
    [{ error: { code: 'blocked' } }, 'blocked'],
    [new Error('API Error [x]: y'), 'x'],
    [null, ''],
    [42, ''],
  ])('%j → %j', (reason, code) => {
    expect(serviceErrorCode(reason)).toBe(code)
  })
})

describe('HelpPopup', () => {
  const mountPopup = (answers: Answers, u: UserData | null = user) =>
    mountAt(HelpPopup, '/help', answers, { user: u, props: { keyType: 'awg', countryCode: '' }, settle: false })

  it.each([
    ['a limit refusal in the error text', () => { throw 'API Error [change_server_limit_exceeded]: limit' }, 'При смене сервера произошла ошибка, обратитесь в поддержку'],
    ['no active key as a structured error', () => { throw { code: 'no_active_key', localized_message: 'нет ключа' } }, 'Активный ключ не найден.'],
    ['an error record in the answer', () => ({ data: null, error: { code: 'change_server_limit_exceeded', localized_message: '' } }), 'При смене сервера произошла ошибка, обратитесь в поддержку'],
    ['a refusal without a code', () => ({ data: { success: false }, error: null }), 'Не удалось сменить сервер. Попробуйте позже.'],
    ['another code', () => { throw 'API Error [blocked]: blocked' }, 'Не удалось сменить сервер. Попробуйте позже.'],
    ['no network', () => { throw 'Get "https://api.example": dial tcp: timeout' }, 'Не удалось сменить сервер. Попробуйте позже.'],
  ])('%s shows the error view', async (_n, answer, message) => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    const { w, router } = await mountPopup({ ChangeServer: answer })
    await w.findAll('button.ui-button')[0]!.trigger('click')
    await settle()
    expect(w.get('.ui-popup__title').text()).toBe('Не удалось сменить сервер')
    expect(w.get('[data-testid="help-popup-error"]').text()).toBe(message)
    expect(w.findAll('button.ui-button').map((b) => b.text())).toEqual(['Написать в поддержку', 'Назад'])
    expect(useNotifications().isActive.value).toBe(false)
    await w.findAll('button.ui-button')[1]!.trigger('click')
    expect(w.get('.ui-popup__title').text()).toBe('Смена сервера')
    expect(router.currentRoute.value.path).toBe('/help')
    w.unmount()
  })

  it('changes the server: "Меняем сервер..." while it runs, then the confirmation and the dashboard', async () => {
    let done!: (v: unknown) => void
    const { bridge, router, w } = await mountPopup({ ChangeServer: () => new Promise((r) => (done = r)) })
    const change = () => w.findAll('button.ui-button')[0]!
    await change().trigger('click')
    expect([change().text(), change().attributes('disabled')]).toEqual(['Меняем сервер...', ''])
    await change().trigger('click')
    expect(bridge.callsOf('ChangeServer')).toEqual([['req-1', 'awg', '']])
    done({ data: { success: true }, error: null })
    await settle()
    expect(w.emitted('close')).toHaveLength(1)
    expect(useNotifications().inlineNotifications.value.map((n) => [n.variant, n.message])).toEqual([['confirmation', 'Сервер изменён']])
    expect(router.currentRoute.value.path).toBe('/dashboard')
    w.unmount()
  })

  it('does nothing without a subscription id; the support button leads to "/support"', async () => {
    const { bridge, router, w } = await mountPopup({}, null)
    await w.findAll('button.ui-button')[0]!.trigger('click')
    await settle()
    expect(bridge.callsOf('ChangeServer')).toHaveLength(0)
    await w.findAll('button.ui-button')[1]!.trigger('click')
    await settle()
    expect(w.emitted('close')).toHaveLength(1)
    expect(router.currentRoute.value.path).toBe('/support')
    w.unmount()
  })
})
