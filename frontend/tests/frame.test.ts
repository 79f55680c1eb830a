import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import UIButton from '@shared/components/UIButton.vue'
import UISelector from '@shared/components/UISelector.vue'
import { setUser } from '@shared/composables/useUser'
import { RUNTIME_METHODS } from '@shared/bridge'
import WidgetsTitleBar from '@/components/WidgetsTitleBar.vue'
import WidgetsUserinfo from '@/components/WidgetsUserinfo.vue'
import { installBridge, mountAt, settle, storedUser, type Answers } from './helpers'

const user = storedUser()

async function titleBarAt(path: string, answers: Answers = {}) {
  const { bridge, router, w } = await mountAt(WidgetsTitleBar, path, {
    GetAppVersion: () => '1.1.0.75',
    GenerateHWID: () => 'a1b2c3d4e5f6',
    ...answers,
  })
  const buttons = () => w.findAll('.title-bar__action').map((b) => b.text())
  return { bridge, router, w, buttons }
}

describe('WidgetsTitleBar', () => {
  it.each([
    ['/', false, null, []],
    ['/login', false, 'v: 1.1.0.75 d: e5f6', ['Помощь']],
    ['/dashboard', true, 'v: 1.1.0.75 d: e5f6', ['Помощь', 'Профиль']],
    ['/dashboard', false, 'v: 1.1.0.75 d: e5f6', ['Помощь']],
    ['/profile', true, 'v: 1.1.0.75 d: e5f6', []],
  ])('on %s (signed in %s) shows %j and %j', async (path, signedIn, line, actions) => {
    if (signedIn) setUser(user)
    const { w, buttons } = await titleBarAt(path)
    const build = w.find('[data-testid="build-line"]')
    expect(build.exists() ? build.text() : null).toBe(line)
    expect(buttons()).toEqual(actions)
    expect(w.find('.title-bar__logo').classes().includes('title-bar__logo--hidden')).toBe(path === '/')
    w.unmount()
  })

  it('shows the version alone when the device id fails, and nothing when the version fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const a = await titleBarAt('/login', { GenerateHWID: () => { throw 'x' } })
    expect(a.w.get('[data-testid="build-line"]').text()).toBe('v: 1.1.0.75')
    a.w.unmount()
    const b = await titleBarAt('/login', { GetAppVersion: () => { throw 'x' } })
    expect(b.w.get('[data-testid="build-line"]').text()).toBe('')
    b.w.unmount()
  })

  it('help opens the support popup on "/login" and the help screen elsewhere; profile opens "/profile"', async () => {
    const { w, router } = await titleBarAt('/login', { GetSupportLink: () => 'https://t.me/brenvo', GetSupportEmail: () => '' })
    await w.get('.title-bar__action').trigger('click')
    await settle()
    expect(w.find('[data-testid="support-popup"]').exists()).toBe(true)
    expect(w.get('[data-testid="support-popup"]').text()).toContain('Нужна помощь?')
    expect(router.currentRoute.value.path).toBe('/login')
    await w.get('[data-testid="support-popup"] .ui-popup__backdrop').trigger('click')
    expect(w.find('[data-testid="support-popup"]').exists()).toBe(false)
    w.unmount()

    setUser(user)
    const d = await titleBarAt('/dashboard')
    const [help, profile] = d.w.findAll('.title-bar__action')
    await help!.trigger('click')
    await settle()
    expect(d.router.currentRoute.value.path).toBe('/help')
    await d.router.push('/dashboard')
    await profile!.trigger('click')
    await settle()
    expect(d.router.currentRoute.value.path).toBe('/profile')
    d.w.unmount()
  })

  it('hide minimises and close hides the window, each logged first; the bar starts a drag outside buttons', async () => {
    const { w, bridge } = await titleBarAt('/login')
    await w.get('button[aria-label="Свернуть окно"]').trigger('click')
    await w.get('button[aria-label="Закрыть окно"]').trigger('click')
    await w.get('.title-bar__top').trigger('mousedown', { button: 0 })
    await w.get('button[aria-label="Свернуть окно"]').trigger('mousedown', { button: 0 })
    await w.get('.title-bar__top').trigger('mousedown', { button: 2 })
    expect(bridge.callsOf('LogUI')).toEqual([['click hide window'], ['click close window']])
    expect(bridge.runtimeCalls.map((c) => c.method)).toEqual([
      RUNTIME_METHODS.minimise,
      RUNTIME_METHODS.hide,
      RUNTIME_METHODS.startDrag,
    ])
    w.unmount()
  })
})

describe('SupportPopup', () => {
  it('opens the chat with the form-encoded support query, telegram, and the copied e-mail', async () => {
    const { w, bridge } = await titleBarAt('/login', {
      GetSupportLink: () => 'https://t.me/brenvo',
      GetSupportEmail: () => 'help@brenvo.example',
      GetSystemInfo: () => ({ public_request_id: 'req-1', device_id: 'dev', client_ip: '10.0.0.2', server_ip: '' }),
      GetSupportChatURL: () => 'https://support.example/chat',
    })
    setUser({ ...user, email: 'a b@example.com' })
    const open = async () => {
      await w.get('.title-bar__action').trigger('click')
      await settle()
      return w.get('[data-testid="support-popup"]').findAll('button.ui-button')
    }
    let buttons = await open()
    expect(buttons.map((b) => b.text())).toEqual(['Открыть чат поддержки', 'Написать в телеграм', 'Написать на почту'])
    await buttons[0]!.trigger('click')
    await settle()
    buttons = await open()
    await buttons[1]!.trigger('click')
    buttons = await open()
    await buttons[2]!.trigger('click')
    await settle()
    expect(bridge.runtimeCalls.filter((c) => c.method === RUNTIME_METHODS.openURL).map((c) => c.args[0])).toEqual([
      'https://support.example/chat?email=a+b%40example.com&deviceId=dev&clientIp=10.0.0.2&serverIp=',
      'https://t.me/brenvo',
      'mailto:help@brenvo.example',
    ])
    expect(bridge.callsOf('SetClipboardText')).toEqual([['help@brenvo.example']])
    expect(w.find('[data-testid="support-popup"]').exists()).toBe(false)
    w.unmount()
  })
})

describe('WidgetsUserinfo', () => {
  it.each([
    [-60_000, false, 'Подписка истекла', 'Посмотреть тарифы', 'primary'],
    [-60_000, true, 'Пробный период завершён', 'Посмотреть тарифы', 'primary'],
    [3 * 86_400_000 + 1000, false, 'Осталось 3 дня', 'Продлить Premium', 'secondary'],
  ])('%i ms left (trial %s): "%s" with "%s"', (left, trial, text, label, variant) => {
    const paidUntil = new Date(Date.now() + left).toISOString()
    const w = mount(WidgetsUserinfo, { props: { paidUntil, trial, paymentLink: 'https://pay' } })
    expect(w.get('.userinfo__remaining').text()).toBe(text)
    expect(w.get('button').text()).toBe(label)
    expect(w.get('button').classes()).toContain(`ui-button--${variant}`)
    w.unmount()
  })

  it('opens the payment link, and does nothing without one; an unparsable date counts as expired', async () => {
    const bridge = installBridge()
    const w = mount(WidgetsUserinfo, { props: { paidUntil: 'later', paymentLink: '' } })
    expect(w.get('button').text()).toBe('Посмотреть тарифы')
    await w.get('button').trigger('click')
    expect(bridge.runtimeCalls).toHaveLength(0)
    await w.setProps({ paymentLink: 'https://pay.example/r1' })
    await w.get('button').trigger('click')
    expect(bridge.runtimeCalls.map((c) => c.args[0])).toEqual(['https://pay.example/r1'])
    w.unmount()
  })

  it('refreshes "now" every minute', async () => {
    vi.useFakeTimers()
    const w = mount(WidgetsUserinfo, { props: { paidUntil: new Date(Date.now() + 90_000).toISOString() } })
    expect(w.get('.userinfo__remaining').text()).toBe('Осталось 1 минута')
    vi.advanceTimersByTime(60_000)
    await nextTick()
    expect(w.get('.userinfo__remaining').text()).toBe('Осталось 0 минут')
    vi.advanceTimersByTime(60_000)
    await nextTick()
    expect(w.get('.userinfo__remaining').text()).toBe('Подписка истекла')
    w.unmount()
  })
})

describe('generic widgets', () => {
  it('UIButton passes clicks only while enabled', async () => {
    const w = mount(UIButton, { props: { disabled: true }, slots: { default: 'Go' } })
    await w.trigger('click')
    expect(w.emitted('click')).toBeUndefined()
    await w.setProps({ disabled: false })
    await w.trigger('click')
    expect(w.emitted('click')).toHaveLength(1)
    expect(w.attributes('type')).toBe('button')
  })

  it('UISelector marks the selected tab and reports a click, also on the active tab', async () => {
    const items = [
      { id: 1, name: 'Brenvo', value: 'brenvo' },
      { id: 2, name: 'youtube', value: 'youtube' },
    ]
    const w = mount(UISelector, { props: { items, modelValue: 'youtube' } })
    const tabs = w.findAll('[role="tab"]')
    expect(tabs.map((t) => [t.text(), t.classes().includes('ui-selector__tab--active')])).toEqual([
      ['Brenvo', false],
      ['youtube', true],
    ])
    await tabs[1]!.trigger('click')
    await tabs[0]!.trigger('click')
    expect(w.emitted('select')).toEqual([['youtube'], ['brenvo']])
  })
})
