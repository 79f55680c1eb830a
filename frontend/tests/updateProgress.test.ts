import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import UIInstallOverlay from '@shared/components/UIInstallOverlay.vue'
import { subscribeProgressEvents, useUpdateProgress } from '@shared/composables/useUpdateProgress'
import { installBridge, settle } from './helpers'

describe('UIInstallOverlay', () => {
  it.each([
    [150, 'Загружено: 100%', false],
    [-5, 'Загружено: 0%', false],
    [42.5, 'Загружено: 42.5%', true],
    [0, 'Загружено: 0%', true],
    [100, 'Загружено: 100%', true],
  ])('percent %d shows "%s" (bar: %s)', (percent, text, bar) => {
    const w = mount(UIInstallOverlay, { props: { productName: 'БренвоВПН', stageLabel: 'Скачиваем', percent } })
    expect(w.get('[data-testid="install-status"]').text()).toBe(`Скачиваем БренвоВПН${text}`)
    expect(w.find('[data-testid="install-status"] br').exists()).toBe(true)
    expect(w.find('[role="progressbar"]').exists()).toBe(bar)
    expect(w.find('[data-testid="install-spinner"]').exists()).toBe(!bar)
  })

  it('shows the error view with the default texts and reports a retry', async () => {
    const w = mount(UIInstallOverlay, { props: { productName: 'БренвоВПН', stageLabel: 'x', percent: 0, isError: true } })
    expect(w.text()).toContain('Ошибка установки')
    expect(w.text()).toContain('Проверьте интернет-соединение и повторите')
    await w.get('button').trigger('click')
    expect(w.get('button').text()).toBe('Повторить')
    expect(w.emitted('retry')).toHaveLength(1)
  })
})

describe('update progress service', () => {
  it('follows progress and error events with the stage labels', () => {
    const bridge = installBridge()
    const p = useUpdateProgress()
    const off = subscribeProgressEvents()
    expect(p.isActive.value).toBe(false)

    bridge.emit('update_progress', 'copy', 30)
    expect([p.isActive.value, p.isError.value, p.stage.value, p.percent.value, p.stageLabel.value]).toEqual([
      true, false, 'copy', 30, 'Устанавливаем',
    ])
    for (const [stage, label] of [['download', 'Скачиваем'], ['extract', 'Распаковываем'], ['apply', 'Устанавливаем'], ['finalize', 'Почти готово'], ['verify', 'verify']]) {
      bridge.emit('update_progress', stage, 60)
      expect(p.stageLabel.value).toBe(label)
    }

    bridge.emit('install_error', 'copy failed: disk full')
    expect([p.isActive.value, p.isError.value]).toEqual([false, true])

    p.resetUpdate()
    expect([p.isActive.value, p.isError.value, p.stage.value, p.percent.value]).toEqual([false, false, 'download', 0])
    bridge.emit('update_progress', 'download', 5)
    expect(p.isActive.value).toBe(true)

    off()
    p.resetUpdate()
    bridge.emit('update_progress', 'download', 50)
    expect(p.isActive.value).toBe(false)
  })

  it('runs the last registered retry action', async () => {
    const p = useUpdateProgress()
    const first = vi.fn()
    const second = vi.fn()
    p.setRetryCallback(first)
    p.setRetryCallback(second)
    p.triggerRetry()
    await settle()
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledOnce()
  })
})
