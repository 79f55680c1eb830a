import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { useAwgBackgroundRefresh } from '@shared/composables/useAwgBackgroundRefresh'
import { installBridge } from './helpers'

function screen() {
  let flags!: ReturnType<typeof useAwgBackgroundRefresh>
  const w = mount(defineComponent({ setup: () => ((flags = useAwgBackgroundRefresh()), () => h('div')) }))
  return { w, flags }
}

describe('useAwgBackgroundRefresh', () => {
  it('opens the silent-reconnect window for 5 s after the last refresh event', () => {
    vi.useFakeTimers()
    const bridge = installBridge()
    const { w, flags } = screen()
    bridge.emit('awg_config_refreshed')
    expect(flags.isSilentReconnecting.value).toBe(true)
    vi.advanceTimersByTime(3000)
    bridge.emit('awg_config_refreshed')
    vi.advanceTimersByTime(4999)
    expect(flags.isSilentReconnecting.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(flags.isSilentReconnecting.value).toBe(false)
    w.unmount()
  })

  it('keeps blocked and deleted set, and misses events while no screen uses it', () => {
    const bridge = installBridge()
    const first = screen()
    bridge.emit('awg_blocked')
    expect(first.flags.isBlockedByServer.value).toBe(true)
    expect(first.flags.isRequestDeletedByServer.value).toBe(false)
    first.w.unmount()

    bridge.emit('awg_request_deleted')
    const second = screen()
    expect(second.flags.isRequestDeletedByServer.value).toBe(false)
    expect(second.flags.isBlockedByServer.value).toBe(true)
    bridge.emit('awg_request_deleted')
    expect(second.flags.isRequestDeletedByServer.value).toBe(true)
    second.w.unmount()
  })
})
