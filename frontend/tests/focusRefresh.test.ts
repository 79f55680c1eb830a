import { describe, expect, it, vi } from 'vitest'
import { useAppFocusRefresh } from '@shared/composables/useAppFocusRefresh'

function focusBed() {
  const target = new EventTarget() as EventTarget & Window
  let t = 1_000_000
  const action = vi.fn()
  const stop = useAppFocusRefresh(action, { target, now: () => t })
  const away = async (ms: number) => {
    target.dispatchEvent(new Event('blur'))
    t += ms
    target.dispatchEvent(new Event('focus'))
    await Promise.resolve()
    await Promise.resolve()
  }
  return { target, action, stop, away }
}

describe('useAppFocusRefresh', () => {
  it.each([
    [9_000, 0],
    [9_999, 0],
    [10_000, 1],
    [60_000, 1],
  ])('after %i ms away runs the action %i times', async (ms, times) => {
    const { action, away } = focusBed()
    await away(ms)
    expect(action).toHaveBeenCalledTimes(times)
  })

  it('forgets the blur time after a focus, and ignores a focus without a blur', async () => {
    const { target, action, away } = focusBed()
    await away(3_000)
    target.dispatchEvent(new Event('focus'))
    await Promise.resolve()
    expect(action).not.toHaveBeenCalled()
  })

  it('stops listening when stopped', async () => {
    const { action, away, stop } = focusBed()
    stop()
    await away(20_000)
    expect(action).not.toHaveBeenCalled()
  })
})
