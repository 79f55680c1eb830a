// The built page in headless chromium at 460×720 against the bridge test double.
import { describe, expect, it } from 'vitest'
import { screenshot, type Page } from './browser'
import { calledTimes, eventsOpen, hashOf, pageSession } from './flows'

const start = pageSession()

/** Walks the onboarding to sign-in: the splash (a click closes it), then the intro steps' buttons. */
async function passOnboarding(page: Page) {
  for (let i = 0; i < 8 && hashOf(page) !== '#/login'; i++) {
    let clicked = false
    for (const name of ['Уже готов смотреть', 'Позже', 'Отлично']) {
      const button = page.getByRole('button', { name, exact: true })
      if (await button.isVisible()) {
        await button.click()
        clicked = true
        break
      }
    }
    if (!clicked) await page.mouse.click(230, 400)
    await page.waitForTimeout(100)
  }
}

const request = {
  public_request_id: 'e2e-request-7',
  simplified_status: 'trial',
  paid_until: new Date(Date.now() + 3 * 86_400_000 + 3_600_000).toISOString(),
  payment_link: 'https://pay.brenvo.example/e2e',
  alias: null,
  is_brand_new: true,
  number_of_available_keys: 1,
  key_limit: 1,
  user: { email: 'reader@example.com' },
  auto_renewal: null,
}

describe('page in chromium', () => {
  it('first start of an uninstalled copy shows the install overlay and loads no user', async () => {
    const { page, bridge } = await start({ StartInstallIfNeeded: () => true, LoadUserData: () => request })
    const overlay = page.getByTestId('install-overlay')
    await overlay.getByText('Скачиваем БренвоВПН').waitFor()
    await expect(overlay.getByTestId('install-status').innerText()).resolves.toBe('Скачиваем БренвоВПН\nЗагружено: 0%')
    await screenshot(page, 'install-start')

    await eventsOpen(bridge)
    bridge.emit('update_progress', 'copy', 42)
    await overlay.getByText('Загружено: 42%').waitFor()
    await expect(overlay.getByTestId('install-status').innerText()).resolves.toBe('Устанавливаем БренвоВПН\nЗагружено: 42%')
    await expect(page.getByRole('progressbar').isVisible()).resolves.toBe(true)
    await screenshot(page, 'install-progress')

    bridge.emit('update_progress', 'finalize', 150)
    await overlay.getByText('Загружено: 100%').waitFor()
    await expect(page.getByTestId('install-spinner').isVisible()).resolves.toBe(true)

    bridge.emit('install_error', 'failed to copy executable: permission denied')
    await overlay.getByText('Ошибка установки').waitFor()
    await expect(overlay.innerText()).resolves.not.toContain('permission denied')
    await screenshot(page, 'install-error')
    await page.getByRole('button', { name: 'Повторить' }).click()
    await calledTimes(bridge, 'StartInstallIfNeeded', 2)
    await overlay.getByText('Скачиваем БренвоВПН').waitFor()

    // The overlay covers the title bar: a click at the close button lands on the overlay.
    const covered = await page.evaluate(() => document.elementFromPoint(440, 30)?.closest('[data-testid]')?.getAttribute('data-testid'))
    expect(covered).toBe('install-overlay')
    expect(bridge.callsOf('LoadUserData')).toHaveLength(0)
    expect(bridge.callsOf('GetRequest')).toHaveLength(0)
  })

  it('signs in from onboarding through the code to the dashboard, and the stored user skips onboarding', async () => {
    let saved: typeof request | null = null
    const { page, bridge } = await start({
      GetOTPCode: () => ({ data: 'sent' }),
      CheckOTPCode: (_email: string, code: string) => {
        if (code !== '1234') throw 'API Error [invalid_otp_code]: invalid code'
        return { data: { request }, error: null }
      },
      SaveUserData: (r: typeof request) => {
        saved = r
      },
      LoadUserData: () =>
        saved && {
          email: saved.user.email,
          public_request_id: saved.public_request_id,
          simplified_status: saved.simplified_status,
          paid_until: saved.paid_until,
          payment_link: saved.payment_link,
          is_brand_new: saved.is_brand_new,
        },
      GetRequest: () => ({ data: { request }, error: null }),
    })
    await page.getByTestId('onboarding').waitFor()
    await calledTimes(bridge, 'LoadUserData')
    await screenshot(page, 'onboarding')
    expect(hashOf(page)).toBe('#/')

    await passOnboarding(page)
    await page.getByText('Введите ваш e-mail').waitFor()
    expect(hashOf(page)).toBe('#/login')
    const send = page.getByRole('button', { name: 'Отправить код', exact: true })
    await expect(send.isDisabled()).resolves.toBe(true)
    await page.getByPlaceholder('Электронная почта').fill('reader@example.c')
    await page.getByText('Пожалуйста, введите правильный e-mail').waitFor()
    await screenshot(page, 'login-email-error')
    await page.getByPlaceholder('Электронная почта').fill('reader@example.com')
    await expect(send.isEnabled()).resolves.toBe(true)
    await screenshot(page, 'login-email')
    await send.click()

    await page.getByText('Введите код').waitFor()
    expect(bridge.callsOf('GetOTPCode')).toEqual([['reader@example.com', 'mobile_request', '']])
    const code = page.getByPlaceholder('Код', { exact: true })
    await code.pressSequentially('a1b2c3d4')
    await expect(code.inputValue()).resolves.toBe('1234')
    await page.getByText(/^Отправить код повторно через \d+ сек\.$/).waitFor()
    await screenshot(page, 'login-code')
    await page.getByRole('button', { name: 'Продолжить' }).click()

    await page.getByTestId('dashboard').waitFor()
    expect(hashOf(page)).toBe('#/dashboard')
    expect(bridge.callsOf('CheckOTPCode')).toEqual([['reader@example.com', '1234']])
    // The sign-in saves the record; the dashboard's refresh on opening may save it again.
    expect(bridge.callsOf('SaveUserData')[0]).toEqual([request])
    await page.getByText('Осталось 3 дня').waitFor()
    await page.getByRole('button', { name: 'Профиль', exact: true }).waitFor()
    await page.getByText('v: 1.1.0.75 d: 0042').waitFor()
    await screenshot(page, 'dashboard')

    // A new start with the stored user goes from "/" straight to the dashboard.
    await page.goto(bridge.pageURL('/'))
    await page.getByTestId('dashboard').waitFor()
    expect(hashOf(page)).toBe('#/dashboard')
  })

  it('a wrong code shows "Неверный код с почты" for 5 seconds and stays on the code step', async () => {
    const { page } = await start({
      GetOTPCode: () => ({ data: 'sent' }),
      CheckOTPCode: () => {
        throw 'API Error [invalid_otp_code]: invalid code'
      },
    }, '/login')
    await page.getByPlaceholder('Электронная почта').fill('reader@example.com')
    await page.getByRole('button', { name: 'Отправить код', exact: true }).click()
    await page.getByPlaceholder('Код', { exact: true }).fill('9999')
    await page.getByRole('button', { name: 'Продолжить' }).click()
    const toast = page.getByText('Неверный код с почты')
    await toast.waitFor()
    const shownAt = Date.now()
    await screenshot(page, 'login-wrong-code')
    await page.waitForTimeout(Math.max(0, 4_000 - (Date.now() - shownAt)))
    await expect(toast.isVisible()).resolves.toBe(true)
    await toast.waitFor({ state: 'detached', timeout: 3_000 })
    expect(Date.now() - shownAt).toBeGreaterThanOrEqual(4_500)
    expect(hashOf(page)).toBe('#/login')
    await page.getByText('Введите код').waitFor()
  })

  it('the title bar on "/login" shows help, which opens the support popup, and no profile', async () => {
    const { page } = await start({}, '/login')
    await page.getByText('Введите ваш e-mail').waitFor()
    await page.getByText('v: 1.1.0.75 d: 0042').waitFor()
    await expect(page.getByRole('button', { name: 'Помощь', exact: true }).isVisible()).resolves.toBe(true)
    await expect(page.getByRole('button', { name: 'Профиль', exact: true }).count()).resolves.toBe(0)
    await page.getByRole('button', { name: 'Помощь', exact: true }).click()
    const popup = page.getByTestId('support-popup')
    await popup.getByText('Нужна помощь?').waitFor()
    await popup.getByRole('button', { name: 'Написать на почту' }).waitFor()
    await screenshot(page, 'login-support-popup')
    expect(hashOf(page)).toBe('#/login')
    await page.mouse.click(230, 60)
    await popup.waitFor({ state: 'detached' })
  })

  it('a required update shows only its overlay, and "Обновить" puts the progress above it', async () => {
    const { page, bridge } = await start({
      IsRequiredUpdate: () => true,
      GetRequiredUpdateText: () => '',
      CheckForUpdate: () => '2.0.0.0',
      ApplyRequiredUpdate: () => '2.0.0.0',
    })
    const overlay = page.getByTestId('update-required-overlay')
    await overlay.getByText('Обновите приложение').waitFor()
    await overlay.getByText('Требуется обновить версию приложения').waitFor()
    await screenshot(page, 'update-required')
    expect(bridge.callsOf('CheckForUpdate')).toHaveLength(0)
    await expect(page.getByText('Позже').count()).resolves.toBe(0)
    await expect(page.getByTestId('blocking-backdrop').count()).resolves.toBe(0)
    const top = await page.evaluate(() => document.elementFromPoint(440, 30)?.closest('[data-testid]')?.getAttribute('data-testid'))
    expect(top).toBe('update-required-overlay')

    await eventsOpen(bridge)
    await overlay.getByRole('button', { name: 'Обновить' }).click()
    await calledTimes(bridge, 'ApplyRequiredUpdate')
    bridge.emit('update_progress', 'download', 30)
    await page.getByText('Загружено: 30%').waitFor()
    const above = await page.evaluate(() => document.elementFromPoint(230, 360)?.closest('[data-testid]')?.getAttribute('data-testid'))
    expect(above).toBe('install-overlay')
    await screenshot(page, 'update-required-progress')
  })

  it('offers an optional update once, and "Позже" keeps it away on the next start', async () => {
    const { page, bridge } = await start({ CheckForUpdate: () => '1.2.0.0', GetAvailableUpdateText: () => '' })
    const offer = page.getByText('Доступна новая версия приложения. Нажмите, чтобы загрузить.')
    await offer.waitFor()
    await page.getByRole('button', { name: 'Обновить' }).waitFor()
    await screenshot(page, 'update-offer')
    const stored = await page.evaluate(() => localStorage.getItem('available_update_shown:1.2.0.0'))
    expect(Number(stored)).toBeGreaterThan(Date.now() - 60_000)

    await page.getByRole('button', { name: 'Позже' }).click()
    await offer.waitFor({ state: 'detached' })
    await page.reload()
    await calledTimes(bridge, 'CheckForUpdate', 2)
    await page.getByTestId('onboarding').waitFor()
    await page.waitForTimeout(300)
    await expect(offer.count()).resolves.toBe(0)
  })
})
