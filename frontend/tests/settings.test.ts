import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { globalState } from '@shared/composables/useGlobalState'
import { useNotifications } from '@shared/composables/useNotifications'
import SettingsPage from '@shared/pages/SettingsPage.vue'
import type { Setting } from '@shared/types/records'
import { currentSettingValue, isShownSetting } from '@shared/utils/settings'
import { mountAt, settle, type Answers } from './helpers'

const SETTINGS: Setting[] = [
  { key: 'notifications', type: 'toggle', title: 'Уведомления', description: 'О продлении', default_value: 'true' },
  { key: 'autostart', type: 'toggle', title: 'Автозапуск', default_value: 'TRUE' },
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
  { key: 'empty_select', type: 'select', title: 'Пустой', default_value: '', select_options: [] },
  { key: 'slider', type: 'slider', title: 'Ползунок', default_value: '1' },
]

const mountSettings = (answers: Answers) => mountAt(SettingsPage, '/settings', { GetSettings: () => SETTINGS, ...answers })

const switches = (w: ReturnType<typeof mount>) =>
  w.findAll('[role="switch"]').map((s) => [s.attributes('aria-label'), s.attributes('aria-checked')])
const radios = (w: ReturnType<typeof mount>) =>
  w.findAll('[role="radio"]').map((s) => [s.text(), s.attributes('aria-checked')])

describe('settings rules', () => {
  it('show toggles and selects with options, with the stored value or the default', () => {
    expect(SETTINGS.map(isShownSetting)).toEqual([true, true, true, false, false])
    expect(currentSettingValue(SETTINGS[2]!, {})).toBe('awg')
    expect(currentSettingValue(SETTINGS[2]!, { vpn_type: 'vless' })).toBe('vless')
    expect(currentSettingValue(SETTINGS[0]!, { notifications: '' })).toBe('')
    expect(currentSettingValue({ ...SETTINGS[0]!, key: 'constructor' }, {})).toBe('true')
  })
})

describe('SettingsPage', () => {
  it('draws one row per shown setting in order; a toggle is on only for "true"', async () => {
    const { w } = await mountSettings({ GetSettingValues: () => ({ notifications: 'false' }) })
    expect(w.findAll('[data-setting]').map((r) => r.attributes('data-setting'))).toEqual(['notifications', 'autostart', 'vpn_type'])
    expect(switches(w)).toEqual([
      ['Уведомления', 'false'],
      ['Автозапуск', 'false'],
    ])
    expect(radios(w)).toEqual([
      ['AmneziaWG', 'true'],
      ['VLESS', 'false'],
    ])
    expect(w.get('[data-setting="notifications"]').text()).toContain('О продлении')
    w.unmount()
  })

  it('changes at once and stores; a failed update flips back and is logged', async () => {
    let fail = false
    let answer!: () => void
    const { bridge, w } = await mountSettings({
      GetSettingValues: () => null,
      UpdateSetting: () =>
        new Promise<void>((resolve, reject) => (answer = () => (fail ? reject('storage is not initialized') : resolve()))),
    })
    await w.findAll('[role="radio"]')[1]!.trigger('click')
    expect(radios(w)).toEqual([
      ['AmneziaWG', 'false'],
      ['VLESS', 'true'],
    ])
    answer()
    await settle()
    expect(radios(w)[1]).toEqual(['VLESS', 'true'])
    // The current option is not a change.
    await w.findAll('[role="radio"]')[1]!.trigger('click')

    fail = true
    const toggle = w.findAll('[role="switch"]')[0]!
    await toggle.trigger('click')
    expect(toggle.attributes('aria-checked')).toBe('false')
    answer()
    await settle()
    expect(toggle.attributes('aria-checked')).toBe('true')
    expect(bridge.callsOf('UpdateSetting')).toEqual([
      ['vpn_type', 'vless'],
      ['notifications', 'false'],
    ])
    expect(bridge.callsOf('LogUI')).toEqual([['UpdateSetting notifications=false error storage is not initialized']])
    w.unmount()
  })

  it('a later change of the same row is not undone by an earlier failure', async () => {
    const pending: Array<(fail: boolean) => void> = []
    const { w } = await mountSettings({
      GetSettingValues: () => ({ notifications: 'true' }),
      UpdateSetting: () => new Promise<void>((resolve, reject) => pending.push((fail) => (fail ? reject('busy') : resolve()))),
    })
    const toggle = w.findAll('[role="switch"]')[0]!
    await toggle.trigger('click')
    await toggle.trigger('click')
    expect(toggle.attributes('aria-checked')).toBe('true')
    pending[0]!(true)
    pending[1]!(false)
    await settle()
    expect(toggle.attributes('aria-checked')).toBe('true')
    w.unmount()
  })

  it('a load failure leaves the list empty and is logged; the back arrow leads to "/profile"', async () => {
    const { bridge, router, w } = await mountSettings({
      GetSettingValues: () => {
        throw 'storage is not initialized'
      },
    })
    expect(w.findAll('[data-setting]')).toHaveLength(0)
    expect(bridge.callsOf('LogUI')).toEqual([['load settings error storage is not initialized']])
    await w.get('button[aria-label="Назад в профиль"]').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/profile')
    w.unmount()
  })
})

describe('split-routing switch', () => {
  const KINDS = [
    { title: 'С обходом', key_type: 'local', is_local_routing_available: true },
    { title: 'Обычный', key_type: 'plain', is_local_routing_available: false },
    { title: 'VLESS', key_type: 'vl', vpn_type: 'VLESS', is_local_routing_available: true },
  ]
  const TITLE = 'Российские сайты без VPN'
  const rows = (w: ReturnType<typeof mount>) => w.findAll('[data-setting]').map((r) => r.attributes('data-setting'))

  it('is shown below the declared settings only while the chosen kind offers it over AmneziaWG', async () => {
    const cases: Array<[string, string, Record<string, string>, boolean]> = [
      // name, chosen kind, stored values, shown
      ['offering kind', 'local', {}, true],
      ['nothing chosen yet: the first kind', '', {}, true],
      ['kind without split routing', 'plain', {}, false],
      ['kind over VLESS', 'vl', {}, false],
      ['protocol setting chose VLESS', 'local', { vpn_type: 'vless' }, false],
      ['protocol setting chose AmneziaWG for a VLESS kind', 'vl', { vpn_type: 'awg' }, true],
      ['chosen kind no longer listed', 'gone', {}, false],
    ]
    for (const [name, kind, values, shown] of cases) {
      globalState.selectedKeyType = kind
      const { w } = await mountSettings({ GetConnections: () => KINDS, GetSettingValues: () => values })
      const want = ['notifications', 'autostart', 'vpn_type', ...(shown ? ['local_route'] : [])]
      expect(rows(w), name).toEqual(want)
      w.unmount()
    }
  })

  it('is stored with the settings, follows the protocol row, and says when a running tunnel picks it up', async () => {
    globalState.selectedKeyType = 'local'
    const { bridge, w } = await mountSettings({ GetConnections: () => KINDS, GetSettingValues: () => ({ local_route: 'false' }) })
    const row = () => w.find('[data-setting="local_route"]')
    expect(row().text()).toContain(TITLE)
    expect(row().text()).toContain('Сайты и сервисы России открываются напрямую')
    await row().get('[role="switch"]').trigger('click')
    await settle()
    expect(row().get('[role="switch"]').attributes('aria-checked')).toBe('true')
    expect(useNotifications().inlineNotifications.value).toEqual([])

    // Switching the protocol to VLESS takes the row away; back to AmneziaWG brings it back, still on.
    await w.findAll('[role="radio"]')[1]!.trigger('click')
    expect(row().exists()).toBe(false)
    await w.findAll('[role="radio"]')[0]!.trigger('click')
    expect(row().get('[role="switch"]').attributes('aria-checked')).toBe('true')

    globalState.vpnState = 'connected'
    await row().get('[role="switch"]').trigger('click')
    await settle()
    expect(useNotifications().inlineNotifications.value.map((n) => n.message)).toEqual([
      'Изменение вступит в силу при следующем подключении',
    ])
    expect(bridge.callsOf('UpdateSetting')).toEqual([
      ['local_route', 'true'],
      ['vpn_type', 'vless'],
      ['vpn_type', 'awg'],
      ['local_route', 'false'],
    ])
    w.unmount()
  })

  it('a declared setting of the same key is drawn once, as declared', async () => {
    globalState.selectedKeyType = 'local'
    const declared: Setting = { key: 'local_route', type: 'toggle', title: 'Свой обход', default_value: 'true' }
    const { w } = await mountAt(SettingsPage, '/settings', { GetSettings: () => [declared], GetConnections: () => KINDS })
    expect(w.findAll('[role="switch"]').map((s) => s.attributes('aria-label'))).toEqual(['Свой обход'])
    w.unmount()
  })
})
