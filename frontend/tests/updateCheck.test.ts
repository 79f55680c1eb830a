import { describe, expect, it, vi } from 'vitest'
import { useNotifications } from '@shared/composables/useNotifications'
import { triggerRequiredUpdate, useRequiredUpdate } from '@shared/composables/useRequiredUpdate'
import { runUpdateCheck, UPDATE_OFFER_INTERVAL_MS } from '@shared/composables/useUpdateCheck'
import { useUpdateProgress } from '@shared/composables/useUpdateProgress'
import { installBridge, settle } from './helpers'

const T0 = 1_700_000_000_000

function optionalBridge(version: string, text = '') {
  return installBridge({
    IsRequiredUpdate: () => false,
    CheckForUpdate: () => version,
    GetAvailableUpdateText: () => text,
    ApplyUpdate: () => version,
  })
}

describe('update check', () => {
  it('a required update shows only its overlay; no optional offer is made', async () => {
    const bridge = installBridge({
      IsRequiredUpdate: () => true,
      GetRequiredUpdateText: () => '',
      CheckForUpdate: () => '2.0.0.0',
      ApplyRequiredUpdate: () => '2.0.0.0',
    })
    await runUpdateCheck({ now: () => T0 })
    const r = useRequiredUpdate()
    expect([r.isVisible.value, r.title.value, r.subtitle.value, r.primaryLabel.value]).toEqual([
      true, 'Обновите приложение', 'Требуется обновить версию приложения', 'Обновить',
    ])
    expect(bridge.callsOf('GetRequiredUpdateText')).toEqual([['ru']])
    expect(bridge.callsOf('CheckForUpdate')).toHaveLength(0)
    expect(useNotifications().isActive.value).toBe(false)

    triggerRequiredUpdate()
    await settle()
    expect(bridge.callsOf('ApplyRequiredUpdate')).toHaveLength(1)
    expect(useUpdateProgress().isActive.value).toBe(true)
  })

  it('uses the required announcement text when there is one', async () => {
    installBridge({ IsRequiredUpdate: () => true, GetRequiredUpdateText: () => 'Версия 2 обязательна' })
    await runUpdateCheck()
    expect(useRequiredUpdate().subtitle.value).toBe('Версия 2 обязательна')
  })

  it('offers an optional version once a day per version', async () => {
    optionalBridge('2.0.0.0', 'Вышла версия 2')
    const n = useNotifications()
    await runUpdateCheck({ now: () => T0 })
    expect(n.blockingNotifications.value).toHaveLength(1)
    expect(n.blockingNotifications.value[0]).toMatchObject({
      message: 'Вышла версия 2',
      variant: 'neutral',
      closable: true,
      primaryLabel: 'Обновить',
      secondaryLabel: 'Позже',
    })
    expect(localStorage.getItem('available_update_shown:2.0.0.0')).toBe(String(T0))

    // "Позже", then a restart within a day: no offer; after a day, offered again.
    n.clearNotifications()
    await runUpdateCheck({ now: () => T0 + UPDATE_OFFER_INTERVAL_MS - 1 })
    expect(n.isActive.value).toBe(false)
    await runUpdateCheck({ now: () => T0 + UPDATE_OFFER_INTERVAL_MS })
    expect(n.blockingNotifications.value).toHaveLength(1)
    expect(localStorage.getItem('available_update_shown:2.0.0.0')).toBe(String(T0 + UPDATE_OFFER_INTERVAL_MS))

    // A newer version is offered at once, with the default text.
    n.clearNotifications()
    optionalBridge('2.1.0.0')
    await runUpdateCheck({ now: () => T0 + UPDATE_OFFER_INTERVAL_MS + 1 })
    expect(n.blockingNotifications.value[0]?.message).toBe('Доступна новая версия приложения. Нажмите, чтобы загрузить.')
  })

  it('makes no offer without a newer version', async () => {
    const bridge = optionalBridge('')
    await runUpdateCheck({ now: () => T0 })
    expect(useNotifications().isActive.value).toBe(false)
    expect(bridge.callsOf('GetAvailableUpdateText')).toHaveLength(0)
  })

  it('the offer applies the update with progress, and a failed apply shows the error view that retries', async () => {
    const bridge = optionalBridge('2.0.0.0')
    let fail = true
    bridge.script('ApplyUpdate', () => {
      if (fail) throw 'failed to download update: timeout'
      return '2.0.0.0'
    })
    await runUpdateCheck({ now: () => T0 })
    const offer = useNotifications().blockingNotifications.value[0]!
    await offer.callback?.()
    const p = useUpdateProgress()
    expect([p.isActive.value, p.isError.value]).toEqual([false, true])

    fail = false
    p.triggerRetry()
    await settle()
    expect(bridge.callsOf('ApplyUpdate')).toHaveLength(2)
    expect([p.isActive.value, p.isError.value]).toEqual([true, false])
  })

  it('writes a failing check to the console and shows nothing', async () => {
    installBridge({ IsRequiredUpdate: () => { throw 'API client is not initialized' } })
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    await runUpdateCheck()
    expect(err).toHaveBeenCalledWith('Update flow failed', 'API client is not initialized')
    expect(useNotifications().isActive.value).toBe(false)
    expect(useRequiredUpdate().isVisible.value).toBe(false)
  })
})
