import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { useNotifications } from '@shared/composables/useNotifications'
import Support from '@/pages/Support.vue'
import { mountAt, settle, type Answers } from './helpers'

const mountSupport = (answers: Answers) => mountAt(Support, '/support', answers)

const toasts = () => useNotifications().inlineNotifications.value.map((n) => [n.variant, n.message])
const copyButton = (w: ReturnType<typeof mount>) => w.findAll('button').find((b) => b.text() === 'Скопировать информацию')!

describe('Support', () => {
  it('copies the generated support information built from the system information', async () => {
    const { bridge, w } = await mountSupport({
      GetSystemInfo: () => ({ public_request_id: 'req-1', device_id: 'dev-1', client_ip: '10.0.0.2' }),
      GenerateSupportInfo: (...args: unknown[]) => `info:${args.join('|')}`,
    })
    await copyButton(w).trigger('click')
    await settle()
    expect(bridge.callsOf('GenerateSupportInfo')).toEqual([['req-1', 'dev-1', '10.0.0.2', '']])
    expect(bridge.callsOf('SetClipboardText')).toEqual([['info:req-1|dev-1|10.0.0.2|']])
    expect(toasts()).toEqual([['confirmation', 'Информация скопирована']])
    w.unmount()
  })

  it.each([
    ['GetSystemInfo', 'API client is not initialized'],
    ['SetClipboardText', 'clipboard is not available'],
  ])('a failing %s is logged and shown as a warning', async (method, text) => {
    const { bridge, w } = await mountSupport({
      [method]: () => {
        throw text
      },
    })
    await copyButton(w).trigger('click')
    await settle()
    expect(bridge.callsOf('LogUI')).toEqual([[`copy support info error ${text}`]])
    expect(toasts()).toEqual([['warning', 'Не удалось скопировать информацию']])
    w.unmount()
  })

  it('opens the support popup, and the back arrow leads to "/help"', async () => {
    const { router, w } = await mountSupport({})
    await w.findAll('button').find((b) => b.text() === 'Открыть чат с поддержкой')!.trigger('click')
    expect(w.find('[data-testid="support-popup"]').exists()).toBe(true)
    await w.get('button[aria-label="Назад к помощи"]').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/help')
    w.unmount()
  })
})
