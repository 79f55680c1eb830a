// The signed-in screens in headless chromium against the bridge test double: dashboard flows, profile
// and sign-out, help and the server change, support, settings, and the onboarding steps.
import { describe, expect, it } from 'vitest'
import { signedInAnswers, subscriptionRecord, type Handler } from './BridgeTestDouble'
import { screenshot, type Page } from './browser'
import { calledTimes, eventsOpen, hashOf, logged, logLines, pageSession, sleep } from './flows'

const start = pageSession()

/** A tunnel that the double's ConnectAWG and DisconnectAWG bring up and down, with a slow connect. */
function tunnel(initial: 'connected' | 'disconnected' = 'disconnected', connectMs = 600) {
  let status = initial
  return {
    get status() {
      return status
    },
    answers: {
      GetAWGStatus: () => status,
      ConnectAWG: async () => {
        await sleep(connectMs)
        status = 'connected'
      },
      DisconnectAWG: () => {
        status = 'disconnected'
      },
    } satisfies Record<string, Handler>,
  }
}

const status = (page: Page) => page.getByTestId('vpn-status')
const connectButton = (page: Page, name: string) => page.getByRole('button', { name, exact: true })

describe('dashboard', () => {
  it('connects: "Подключаемся..." while the call runs, then "Вы подключены"; disconnects again', async () => {
    const t = tunnel('disconnected', 1500)
    const { page, bridge } = await start({ ...signedInAnswers(), ...t.answers }, '/dashboard')
    await status(page).getByText('Нажмите для подключения').waitFor()
    await page.getByRole('tab', { name: 'Быстрый' }).waitFor()
    await expect(page.getByRole('tab', { name: 'vless' }).isVisible()).resolves.toBe(true)
    await expect(page.getByRole('tab', { name: 'Быстрый' }).getAttribute('aria-selected')).resolves.toBe('true')
    await screenshot(page, 'dashboard-disconnected')

    await connectButton(page, 'Подключить VPN').click()
    await status(page).getByText('Подключаемся...').waitFor()
    await expect(connectButton(page, 'Подключаемся').isDisabled()).resolves.toBe(true)
    await screenshot(page, 'dashboard-connecting')
    await status(page).getByText('Вы подключены').waitFor()
    await screenshot(page, 'dashboard-connected')
    expect(bridge.callsOf('GetRequest')).toContainEqual(['e2e-paid-1'])
    expect(bridge.callsOf('ConnectAWG')).toEqual([['e2e-paid-1', 'awg', '']])
    await logged(bridge, 'connect success public_request_id=e2e-paid-1')
    expect(logLines(bridge)).toContain('click connect state=disconnected')

    await connectButton(page, 'Отключить VPN').click()
    await status(page).getByText('Нажмите для подключения').waitFor()
    expect(bridge.callsOf('DisconnectAWG')).toHaveLength(1)
    await logged(bridge, 'disconnect success')
  })

  it('a subscription blocked at GetRequest shows "Подписка неактивна" and makes no connect call', async () => {
    const blocked = subscriptionRecord({ simplified_status: 'blocked' })
    const answers = signedInAnswers()
    let clicked = false
    const { page, bridge } = await start(
      { ...answers, ...tunnel().answers, GetRequest: () => (clicked ? { data: { request: blocked }, error: null } : answers.GetRequest!()) },
      '/dashboard',
    )
    await status(page).getByText('Нажмите для подключения').waitFor()
    clicked = true
    await connectButton(page, 'Подключить VPN').click()
    await page.getByRole('status').getByText('Подписка неактивна').waitFor()
    await logged(bridge, `connect blocked status=blocked paidUntil=${blocked.paid_until}`)
    expect(bridge.callsOf('SaveUserData')).toContainEqual([blocked])
    // The stored status is now "blocked": the next poll turns the button off.
    await status(page).getByText('Подписка неактивна').waitFor()
    await expect(connectButton(page, 'Подключение недоступно').isDisabled()).resolves.toBe(true)
    await screenshot(page, 'dashboard-blocked')
    expect(bridge.callsOf('ConnectAWG')).toHaveLength(0)
  })

  it('an expired subscription is blocked without asking the tunnel status', async () => {
    const expired = subscriptionRecord({ paid_until: new Date(Date.now() - 60_000).toISOString() })
    const { page, bridge } = await start(
      { ...signedInAnswers(expired), ...tunnel().answers },
      '/dashboard',
    )
    await status(page).getByText('Подписка неактивна').waitFor()
    await page.getByText('Подписка истекла').waitFor()
    await page.getByRole('button', { name: 'Посмотреть тарифы' }).waitFor()
    await sleep(2_300)
    expect(bridge.callsOf('GetAWGStatus')).toHaveLength(0)
    await screenshot(page, 'dashboard-expired')
  })

  it('switching the tab while connected disconnects and keeps the new tab selected', async () => {
    const t = tunnel('connected')
    const { page, bridge } = await start({ ...signedInAnswers(), ...t.answers }, '/dashboard')
    await status(page).getByText('Вы подключены').waitFor()
    await page.getByRole('tab', { name: 'vless' }).click()
    await status(page).getByText('Нажмите для подключения').waitFor()
    await expect(page.getByRole('tab', { name: 'vless' }).getAttribute('aria-selected')).resolves.toBe('true')
    await expect(page.getByRole('tab', { name: 'Быстрый' }).getAttribute('aria-selected')).resolves.toBe('false')
    expect(bridge.callsOf('DisconnectAWG')).toHaveLength(1)
    await logged(bridge, 'disconnect on tab switch')
    expect(bridge.callsOf('ConnectAWG')).toHaveLength(0)

    // The chosen kind survives a visit of another screen, and the next connect uses it.
    await page.getByRole('button', { name: 'Профиль', exact: true }).click()
    await page.getByTestId('profile').waitFor()
    await page.getByRole('button', { name: 'Назад на главный экран' }).click()
    await expect(page.getByRole('tab', { name: 'vless' }).getAttribute('aria-selected')).resolves.toBe('true')
    await connectButton(page, 'Подключить VPN').click()
    await status(page).getByText('Вы подключены').waitFor()
    expect(bridge.callsOf('ConnectAWG')).toEqual([['e2e-paid-1', 'vless', '']])
  })

  it('"awg_config_refreshed" pauses the status poll for 5 seconds', async () => {
    const { page, bridge } = await start({ ...signedInAnswers(), ...tunnel('connected').answers }, '/dashboard')
    await status(page).getByText('Вы подключены').waitFor()
    await eventsOpen(bridge)
    await calledTimes(bridge, 'GetAWGStatus', 2)
    bridge.emit('awg_config_refreshed')
    const emittedAt = Date.now()
    // A poll already on its way when the event arrived may still land.
    await sleep(600)
    const before = bridge.callsOf('GetAWGStatus').length
    await sleep(3_900)
    expect(bridge.callsOf('GetAWGStatus')).toHaveLength(before)
    await calledTimes(bridge, 'GetAWGStatus', before + 1, 3_000)
    expect(Date.now() - emittedAt).toBeGreaterThanOrEqual(5_000)
  })

  it('"awg_blocked" reloads the stored user and blocks the button', async () => {
    let request = subscriptionRecord()
    const answers = signedInAnswers()
    const { page, bridge } = await start(
      { ...answers, ...tunnel('connected').answers, LoadUserData: () => ({ ...(answers.LoadUserData!() as object), simplified_status: request.simplified_status }) },
      '/dashboard',
    )
    await status(page).getByText('Вы подключены').waitFor()
    await eventsOpen(bridge)
    const loads = bridge.callsOf('LoadUserData').length
    request = { ...request, simplified_status: 'blocked' }
    bridge.emit('awg_blocked')
    await status(page).getByText('Подписка неактивна').waitFor()
    expect(bridge.callsOf('LoadUserData').length).toBeGreaterThan(loads)
  })
})

describe('profile', () => {
  it('signing out while connected disconnects first, then lands on "/login"', async () => {
    const { page, bridge } = await start({ ...signedInAnswers(), ...tunnel('connected').answers }, '/dashboard')
    await status(page).getByText('Вы подключены').waitFor()
    await page.getByRole('button', { name: 'Профиль', exact: true }).click()
    await page.getByTestId('profile-status').getByText('Premium', { exact: true }).waitFor()
    await page.getByText(/^Доступно до \d{1,2} [а-я]+ в \d\d:\d\d$/).waitFor()
    await page.getByText('Осталось 7 дней').waitFor()
    await page.getByRole('button', { name: 'Настройки' }).waitFor()
    await screenshot(page, 'profile-premium')

    await page.getByRole('button', { name: 'Выйти из аккаунта' }).click()
    const card = page.getByRole('dialog')
    await card.getByText('Уверены, что хотите выйти из аккаунта?').waitFor()
    await expect(card.getByRole('button', { name: 'Закрыть' }).count()).resolves.toBe(0)
    await screenshot(page, 'profile-signout')
    await card.getByRole('button', { name: 'Выйти' }).click()
    await page.getByText('Введите ваш e-mail').waitFor()
    expect(hashOf(page)).toBe('#/login')
    const order = bridge.calls.map((c) => c.method).filter((m) => m === 'DisconnectAWG' || m === 'ClearUserData')
    expect(order).toEqual(['DisconnectAWG', 'ClearUserData'])
    await logged(bridge, 'disconnect on logout')
  })

  it('a trial shows its upsell; a failing disconnect still signs out', async () => {
    const trial = subscriptionRecord({ simplified_status: 'trial', paid_until: new Date(Date.now() + 20 * 3_600_000).toISOString() })
    const { page, bridge } = await start(
      {
        ...signedInAnswers(trial),
        GetSettings: () => {
          throw 'settings are not available'
        },
        DisconnectAWG: () => {
          throw 'tunnel manager is not initialized'
        },
      },
      '/profile',
    )
    await page.getByTestId('profile-status').getByText('Пробный период').waitFor()
    await page.getByText('Полный доступ с Premium').waitFor()
    await page.getByRole('button', { name: 'Выбрать тариф' }).waitFor()
    await logged(bridge, 'GetSettings error settings are not available')
    await expect(page.getByRole('button', { name: 'Настройки' }).count()).resolves.toBe(0)
    await screenshot(page, 'profile-trial')

    await page.getByRole('button', { name: 'Выйти из аккаунта' }).click()
    await page.getByRole('dialog').getByRole('button', { name: 'Выйти' }).click()
    await page.getByText('Введите ваш e-mail').waitFor()
    await logged(bridge, 'disconnect on logout error tunnel manager is not initialized')
    expect(bridge.callsOf('ClearUserData')).toHaveLength(1)
  })
})

describe('help', () => {
  it('opens answers, and a change refused with "change_server_limit_exceeded" shows its message', async () => {
    const { page, bridge, console } = await start(
      {
        ...signedInAnswers(),
        IsChangeServerEnabled: () => true,
        LoadPreferences: () => ({ selected_iso_country_code: 'nl' }),
        CheckChangeServer: () => ({ data: { is_change_server_available: true }, error: null }),
        ChangeServer: () => {
          throw 'API Error [change_server_limit_exceeded]: server change limit exceeded'
        },
      },
      '/help',
    )
    await page.getByRole('button', { name: 'Как подключиться?' }).waitFor()
    // Opened straight at "/help": no tab was chosen yet, so the first connection kind is used.
    expect(bridge.callsOf('CheckChangeServer')).toEqual([['e2e-paid-1', 'awg', 'nl']])
    await screenshot(page, 'help')

    const question = page.getByRole('button', { name: 'Не открываются сайты' })
    await question.click()
    await expect(question.getAttribute('aria-expanded')).resolves.toBe('true')
    await page.getByRole('link', { name: 'https://status.brenvo.example' }).waitFor()
    await page.waitForTimeout(300)
    await screenshot(page, 'help-answer-open')
    await page.getByRole('link', { name: 'https://brenvo.example/faq' }).click()
    await page.getByRole('link', { name: 'напишите нам' }).click()
    expect(console).toContain('info: [runtime] open in browser: https://brenvo.example/faq')
    expect(console).toContain('info: [runtime] open in browser: https://t.me/brenvo_support')

    await page.getByRole('button', { name: 'Сменить сервер' }).click()
    const popup = page.getByTestId('help-popup')
    await popup.getByRole('heading', { name: 'Смена сервера' }).waitFor()
    await screenshot(page, 'help-popup')
    await popup.getByRole('button', { name: 'Сменить сервер' }).click()
    await popup.getByRole('heading', { name: 'Не удалось сменить сервер' }).waitFor()
    await expect(popup.getByTestId('help-popup-error').innerText()).resolves.toBe(
      'При смене сервера произошла ошибка, обратитесь в поддержку',
    )
    expect(bridge.callsOf('ChangeServer')).toEqual([['e2e-paid-1', 'awg', 'nl']])
    await screenshot(page, 'help-popup-error')
    await popup.getByRole('button', { name: 'Назад' }).click()
    await popup.getByRole('heading', { name: 'Смена сервера' }).waitFor()
    await popup.getByRole('button', { name: 'Закрыть' }).click()
    await popup.waitFor({ state: 'detached' })
  })

  it('a successful change confirms and returns to the dashboard; disabled change is never checked', async () => {
    const { page, bridge } = await start(
      {
        ...signedInAnswers(),
        IsChangeServerEnabled: () => true,
        CheckChangeServer: () => ({ data: { is_change_server_available: true }, error: null }),
        ChangeServer: () => ({ data: { success: true }, error: null }),
      },
      '/help',
    )
    await page.getByRole('button', { name: 'Сменить сервер' }).click()
    await page.getByTestId('help-popup').getByRole('button', { name: 'Сменить сервер' }).click()
    await page.getByRole('status').getByText('Сервер изменён').waitFor()
    await page.getByTestId('dashboard').waitFor()
    expect(hashOf(page)).toBe('#/dashboard')

    bridge.script('IsChangeServerEnabled', () => false)
    await page.getByRole('button', { name: 'Помощь', exact: true }).click()
    await page.getByRole('button', { name: 'Как подключиться?' }).waitFor()
    await expect(page.getByRole('button', { name: 'Сменить сервер' }).count()).resolves.toBe(0)
    expect(bridge.callsOf('CheckChangeServer')).toHaveLength(1)
  })
})

describe('support and settings', () => {
  it('copies the support information and opens the support popup', async () => {
    const { page, bridge } = await start(
      { ...signedInAnswers(), GenerateSupportInfo: () => 'support info text', SetClipboardText: () => null },
      '/support',
    )
    await page.getByRole('button', { name: 'Скопировать информацию' }).click()
    await page.getByRole('status').getByText('Информация скопирована').waitFor()
    expect(bridge.callsOf('GenerateSupportInfo')).toEqual([['e2e-paid-1', 'dev-42', '10.0.0.2', '']])
    expect(bridge.callsOf('SetClipboardText')).toEqual([['support info text']])
    await screenshot(page, 'support')
    await page.getByRole('button', { name: 'Открыть чат с поддержкой' }).click()
    await page.getByTestId('support-popup').getByText('Нужна помощь?').waitFor()
    await screenshot(page, 'support-popup')
  })

  it('a toggle whose update fails flips back', async () => {
    const { page, bridge } = await start(
      {
        ...signedInAnswers(),
        GetSettings: () => [
          { key: 'notifications', type: 'toggle', title: 'Уведомления', description: 'Напомним о продлении подписки', default_value: 'false' },
          {
            key: 'vpn_type',
            type: 'select',
            title: 'Протокол',
            default_value: 'awg',
            select_options: [
              { label: 'AmneziaWG', value: 'awg' },
              { label: 'VLESS', value: 'vless' },
            ],
          },
          { key: 'unknown', type: 'slider', title: 'Не показывается', default_value: '1' },
        ],
        GetSettingValues: () => ({ vpn_type: 'vless' }),
        UpdateSetting: async (key: string) => {
          if (key !== 'notifications') return
          await sleep(1_000)
          throw 'storage is not initialized'
        },
      },
      '/settings',
    )
    const toggle = page.getByRole('switch', { name: 'Уведомления' })
    await toggle.waitFor()
    await expect(page.getByRole('radio', { name: 'VLESS' }).getAttribute('aria-checked')).resolves.toBe('true')
    await expect(page.getByText('Не показывается').count()).resolves.toBe(0)
    await screenshot(page, 'settings')

    await toggle.click()
    await expect(toggle.getAttribute('aria-checked')).resolves.toBe('true')
    await logged(bridge, 'UpdateSetting notifications=true error storage is not initialized')
    await expect(toggle.getAttribute('aria-checked')).resolves.toBe('false')

    await page.getByRole('radio', { name: 'AmneziaWG' }).click()
    await calledTimes(bridge, 'UpdateSetting', 2)
    await sleep(300)
    await expect(page.getByRole('radio', { name: 'AmneziaWG' }).getAttribute('aria-checked')).resolves.toBe('true')
    expect(bridge.callsOf('UpdateSetting')).toEqual([
      ['notifications', 'true'],
      ['vpn_type', 'awg'],
    ])
    await page.getByRole('button', { name: 'Назад в профиль' }).click()
    await page.getByTestId('profile').waitFor()
  })
})

describe('onboarding', () => {
  it('shows the splash, then three steps; "Разрешить" stores the declared notifications setting', async () => {
    const { page, bridge } = await start(
      {
        GetSettings: () => [{ key: 'notifications', type: 'toggle', title: 'Уведомления', default_value: 'false' }],
        UpdateSetting: () => null,
      },
      '/',
    )
    await page.getByTestId('onboarding-splash').waitFor()
    await screenshot(page, 'onboarding-splash')
    // The splash closes by itself after 1.5 s.
    await page.getByText('Начинаем с YouTube').waitFor({ timeout: 3_000 })
    await screenshot(page, 'onboarding-step1')
    await page.getByRole('button', { name: 'Уже готов смотреть' }).click()
    await page.getByText('Уведомим о продлении подписки').waitFor()
    await screenshot(page, 'onboarding-step2')
    await page.getByRole('button', { name: 'Разрешить' }).click()
    await page.getByText('24 часа Premium').waitFor()
    expect(bridge.callsOf('UpdateSetting')).toEqual([['notifications', 'true']])
    await screenshot(page, 'onboarding-step3')
    await page.getByRole('button', { name: 'Отлично' }).click()
    await page.getByText('Введите ваш e-mail').waitFor()
    expect(hashOf(page)).toBe('#/login')
  })
})
