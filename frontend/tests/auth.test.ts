import { mount, type VueWrapper } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { useNotifications } from '@shared/composables/useNotifications'
import { getUser } from '@shared/composables/useUser'
import Auth from '@/pages/Auth.vue'
import { codeWarning, isValidCode, isValidEmail, sanitizeCode } from '@/utils/auth'
import { RESEND_SECONDS, useResendCountdown } from '@/composables/useResendCountdown'
import { mountAt, settle, subscription, type Answers } from './helpers'

describe('sign-in input rules', () => {
  it.each([
    ['user@example.com', true],
    ['first.last+tag_1%x-y@mail.co.uk', true],
    ['a@b.cd', true],
    ['user@example.c', false],
    ['', false],
    ['user@', false],
    ['user example@mail.com', false],
    ['юзер@mail.ru', false],
    ['user@mail.r1', false],
  ])('email %j valid: %s', (text, valid) => {
    expect(isValidEmail(text)).toBe(valid)
  })

  it('keeps only digits and wants exactly four', () => {
    expect(sanitizeCode('a1b2c3d4')).toBe('1234')
    expect(sanitizeCode(' 12-34 ')).toBe('1234')
    expect(isValidCode('1234')).toBe(true)
    expect(isValidCode('123')).toBe(false)
    expect(isValidCode('12345')).toBe(false)
    expect(codeWarning('')).toBeNull()
    expect(codeWarning('1')).toBe('Код слишком короткий. Длина кода минимум 4 символа')
    expect(codeWarning('1234')).toBeNull()
    expect(codeWarning('12345')).toBe('Код слишком длинный. Длина кода 4 символа')
  })
})

describe('resend countdown', () => {
  it('allows resending exactly 38 ticks after the start, and restarts cleanly', () => {
    vi.useFakeTimers()
    let c!: ReturnType<typeof useResendCountdown>
    const w = mount(defineComponent({ setup: () => ((c = useResendCountdown()), () => h('div')) }))
    c.start()
    expect([c.secondsLeft.value, c.mayResend.value]).toEqual([RESEND_SECONDS, false])
    vi.advanceTimersByTime(37_000)
    expect([c.secondsLeft.value, c.mayResend.value]).toEqual([1, false])
    vi.advanceTimersByTime(1000)
    expect([c.secondsLeft.value, c.mayResend.value]).toEqual([0, true])
    vi.advanceTimersByTime(5000)
    expect(c.secondsLeft.value).toBe(0)

    c.start()
    vi.advanceTimersByTime(10_000)
    c.start()
    expect([c.secondsLeft.value, c.mayResend.value]).toEqual([38, false])
    w.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})

const mountAuth = (answers: Answers = {}) => mountAt(Auth, '/login', { IsInviteCodeOnLoginEnabled: () => false, ...answers })

const primary = (w: VueWrapper) => w.findAll('.auth__buttons button')[0]!
const resend = (w: VueWrapper) => w.findAll('.auth__buttons button')[1]!

async function typeEmail(w: VueWrapper, text: string) {
  await w.find('input[placeholder="Электронная почта"]').setValue(text)
}

describe('Auth', () => {
  it('enables "Отправить код" only for a valid e-mail and shows the error for an invalid one', async () => {
    const { w } = await mountAuth()
    expect(primary(w).text()).toBe('Отправить код')
    expect(primary(w).attributes('disabled')).toBeDefined()
    expect(w.text()).not.toContain('Пожалуйста, введите правильный e-mail')
    expect(resend(w).classes()).toContain('auth__resend--hidden')

    await typeEmail(w, 'user@example.c')
    expect(primary(w).attributes('disabled')).toBeDefined()
    expect(w.text()).toContain('Пожалуйста, введите правильный e-mail')
    expect(w.find('input.ui-input--error').exists()).toBe(true)

    await typeEmail(w, 'user@example.co')
    expect(primary(w).attributes('disabled')).toBeUndefined()
    expect(w.text()).not.toContain('Пожалуйста, введите правильный e-mail')
    w.unmount()
  })

  it('sends one code request at a time, with an empty invite code when the field is off', async () => {
    let release!: () => void
    const { w, bridge } = await mountAuth({
      GetOTPCode: () => new Promise((r) => (release = () => r({ data: 'ok' }))),
    })
    expect(w.find('input[placeholder="Код приглашения"]').exists()).toBe(false)
    await typeEmail(w, 'user@example.com')
    await primary(w).trigger('click')
    expect(primary(w).text()).toBe('Отправляем...')
    await primary(w).trigger('click')
    expect(bridge.callsOf('GetOTPCode')).toEqual([['user@example.com', 'mobile_request', '']])
    release()
    await settle()
    expect(w.text()).toContain('Введите код')
    expect(w.find('b').text()).toBe('user@example.com')
    expect(primary(w).text()).toBe('Продолжить')
    expect(resend(w).text()).toBe('Отправить код повторно через 38 сек.')
    expect(resend(w).classes()).not.toContain('auth__resend--hidden')
    w.unmount()
  })

  it('passes the typed invite code when the configuration asks for it', async () => {
    const { w, bridge } = await mountAuth({ IsInviteCodeOnLoginEnabled: () => true, GetOTPCode: () => ({ data: '' }) })
    await typeEmail(w, 'user@example.com')
    await w.find('input[placeholder="Код приглашения"]').setValue('FRIEND')
    await primary(w).trigger('click')
    await settle()
    expect(bridge.callsOf('GetOTPCode')).toEqual([['user@example.com', 'mobile_request', 'FRIEND']])
    w.unmount()
  })

  it('stays on the e-mail step with a 5-second warning when the code request fails', async () => {
    const { w } = await mountAuth({ GetOTPCode: () => { throw 'Post "https://api": dial tcp: timeout' } })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await typeEmail(w, 'user@example.com')
    await primary(w).trigger('click')
    await settle()
    expect(w.text()).toContain('Введите ваш e-mail')
    const [n] = useNotifications().notifications
    expect(n).toMatchObject({ message: 'Произошла ошибка. Проверьте e-mail и интернет-соединение.', variant: 'warning', mode: 'inline' })
    expect(primary(w).text()).toBe('Отправить код')
    w.unmount()
  })

  async function atCodeStep(answers: Answers) {
    const bed = await mountAuth({ GetOTPCode: () => ({ data: '' }), ...answers })
    await typeEmail(bed.w, 'user@example.com')
    await primary(bed.w).trigger('click')
    await settle()
    return bed
  }

  it('strips non-digits from the code, then signs in and opens the dashboard', async () => {
    const request = subscription()
    const { w, bridge, router } = await atCodeStep({ CheckOTPCode: () => ({ data: { request }, error: null }) })
    const input = w.find('input[placeholder="Код"]')
    await input.setValue('a1b2c3d4')
    await settle()
    expect((input.element as HTMLInputElement).value).toBe('1234')
    expect(primary(w).attributes('disabled')).toBeUndefined()

    await input.setValue('12')
    expect(w.text()).toContain('Код слишком короткий. Длина кода минимум 4 символа')
    expect(primary(w).attributes('disabled')).toBeDefined()
    await input.setValue('12345')
    expect(w.text()).toContain('Код слишком длинный. Длина кода 4 символа')
    await input.setValue('4321')

    await primary(w).trigger('click')
    await settle()
    expect(bridge.callsOf('CheckOTPCode')).toEqual([['user@example.com', '4321']])
    expect(bridge.callsOf('SaveUserData')).toEqual([[request]])
    expect(getUser()).toEqual({
      email: 'user@example.com',
      public_request_id: 'req-1',
      simplified_status: 'paid',
      paid_until: '2099-01-01T00:00:00Z',
      payment_link: 'https://pay.example/r1',
      alias: null,
      is_brand_new: false,
      auto_renewal: null,
    })
    expect(router.currentRoute.value.path).toBe('/dashboard')
    w.unmount()
  })

  it('keeps the user on the code step with "Неверный код с почты" for 5 seconds on a wrong code', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    const { w, router } = await atCodeStep({ CheckOTPCode: () => { throw 'API Error [invalid_otp]: wrong code' } })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await w.find('input[placeholder="Код"]').setValue('0000')
    await primary(w).trigger('click')
    await settle()
    const n = useNotifications()
    expect(n.notifications.map((x) => [x.message, x.variant])).toEqual([['Неверный код с почты', 'warning']])
    expect(w.text()).toContain('Введите код')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(primary(w).text()).toBe('Продолжить')
    vi.advanceTimersByTime(4999)
    expect(n.isActive.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(n.isActive.value).toBe(false)
    w.unmount()
  })

  it('changes nothing when the check answers without a subscription', async () => {
    const { w, bridge, router } = await atCodeStep({ CheckOTPCode: () => ({ data: null, error: null }) })
    await w.find('input[placeholder="Код"]').setValue('1234')
    await primary(w).trigger('click')
    await settle()
    expect(bridge.callsOf('SaveUserData')).toHaveLength(0)
    expect(router.currentRoute.value.path).toBe('/login')
    w.unmount()
  })

  it('resends after the countdown without leaving the code step; back returns to the empty e-mail step', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const { w, bridge, router } = await atCodeStep({})
    expect(resend(w).attributes('disabled')).toBeDefined()
    vi.advanceTimersByTime(38_000)
    await settle()
    expect(resend(w).text()).toBe('Отправить код повторно')
    await resend(w).trigger('click')
    await settle()
    expect(bridge.callsOf('GetOTPCode')).toHaveLength(2)
    expect(resend(w).text()).toBe('Отправить код повторно через 38 сек.')
    expect(w.text()).toContain('Введите код')

    await w.find('button[aria-label="Назад"]').trigger('click')
    await settle()
    expect(w.text()).toContain('Введите ваш e-mail')
    expect((w.find('input[placeholder="Электронная почта"]').element as HTMLInputElement).value).toBe('')
    await w.find('button[aria-label="Назад"]').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/')
    w.unmount()
  })
})
