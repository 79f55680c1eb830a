import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import LayoutDefaultLayout from '@shared/layouts/LayoutDefaultLayout.vue'
import { newNotificationId, useNotifications } from '@shared/composables/useNotifications'

describe('notification service', () => {
  it('removes each inline notification 4500 ms after it was added', () => {
    vi.useFakeTimers()
    const n = useNotifications()
    const first = n.addNotification({ message: 'one' })
    vi.advanceTimersByTime(1000)
    const second = n.addNotification({ message: 'two' })
    expect(n.inlineNotifications.value.map((x) => x.id)).toEqual([first, second])

    vi.advanceTimersByTime(3499)
    expect(n.notifications.length).toBe(2)
    vi.advanceTimersByTime(1)
    expect(n.notifications.map((x) => x.id)).toEqual([second])
    vi.advanceTimersByTime(999)
    expect(n.isActive.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(n.isActive.value).toBe(false)
  })

  it.each([
    ['blocking without duration', { mode: 'blocking' as const }],
    ['inline with duration 0', { durationMs: 0 }],
    ['inline with a negative duration', { durationMs: -5 }],
  ])('keeps a notification until removed: %s', (_name, opts) => {
    vi.useFakeTimers()
    const n = useNotifications()
    const id = n.addNotification({ message: 'stay', ...opts })
    vi.advanceTimersByTime(3_600_000)
    expect(n.notifications.map((x) => x.id)).toEqual([id])
    n.removeNotification(id)
    expect(n.isActive.value).toBe(false)
  })

  it('honours a given duration and fills the defaults', () => {
    vi.useFakeTimers()
    const n = useNotifications()
    n.addNotification({ message: 'five', variant: 'warning', durationMs: 5000 })
    const rec = n.notifications[0]!
    expect(rec).toMatchObject({ message: 'five', variant: 'warning', mode: 'inline', closable: true })
    vi.advanceTimersByTime(4999)
    expect(n.notifications.length).toBe(1)
    vi.advanceTimersByTime(1)
    expect(n.notifications.length).toBe(0)
  })

  it('cancels the timer of a removed notification and of cleared ones', () => {
    vi.useFakeTimers()
    const n = useNotifications()
    const a = n.addNotification({ message: 'a' })
    n.removeNotification(a)
    n.addNotification({ message: 'b', mode: 'blocking' })
    n.addNotification({ message: 'c' })
    n.clearNotifications()
    expect(vi.getTimerCount()).toBe(0)
    expect(n.hasBlocking.value).toBe(false)
  })

  it('makes ids without UUID support from the time and a hexadecimal text', () => {
    vi.stubGlobal('crypto', {})
    try {
      expect(newNotificationId()).toMatch(/^\d{13}-[0-9a-f]+$/)
    } finally {
      vi.unstubAllGlobals()
    }
    expect(newNotificationId()).toMatch(/^[0-9a-f-]{36}$/)
  })
})

describe('LayoutDefaultLayout with the notification overlay', () => {
  it('runs the primary callback then removes; the secondary button only removes', async () => {
    const n = useNotifications()
    const layout = mount(LayoutDefaultLayout, {
      slots: { header: '<div class="hdr">title</div>', default: '<div class="body">screen</div>' },
      attachTo: document.body,
    })
    const callback = vi.fn()
    n.addNotification({ message: 'Продолжить?', mode: 'blocking', callback })
    await nextTick()
    expect(layout.find('.layout-default__frame').classes()).toContain('layout-default__frame--covered')
    let buttons = layout.findAll('.ui-notifications__card button.ui-button')
    expect(buttons.map((b) => b.text())).toEqual(['Продолжить', 'Отменить'])
    await buttons[0]!.trigger('click')
    expect(callback).toHaveBeenCalledOnce()
    expect(n.hasBlocking.value).toBe(false)

    const other = vi.fn()
    n.addNotification({ message: 'x', mode: 'blocking', callback: other, primaryLabel: 'Выйти', secondaryLabel: 'Нет' })
    await nextTick()
    buttons = layout.findAll('.ui-notifications__card button.ui-button')
    expect(buttons.map((b) => b.text())).toEqual(['Выйти', 'Нет'])
    await buttons[1]!.trigger('click')
    expect(other).not.toHaveBeenCalled()
    expect(n.isActive.value).toBe(false)
    await nextTick()
    expect(layout.find('.layout-default__frame').classes()).not.toContain('layout-default__frame--covered')
    layout.unmount()
  })

  it('shows inline notifications as toasts and leaves the frame usable', async () => {
    const n = useNotifications()
    const layout = mount(LayoutDefaultLayout)
    n.addNotification({ message: 'Сервер изменён', variant: 'confirmation' })
    n.addNotification({ message: 'Ошибка', variant: 'warning' })
    await nextTick()
    const toasts = layout.findAll('.ui-toast')
    expect(toasts.map((t) => t.text())).toEqual(['Сервер изменён', 'Ошибка'])
    expect(toasts[0]!.classes()).toContain('ui-toast--confirmation')
    expect(layout.find('.layout-default__frame').classes()).not.toContain('layout-default__frame--covered')
    layout.unmount()
  })
})
