import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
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
