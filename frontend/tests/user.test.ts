import { describe, expect, it, vi } from 'vitest'
import { getUser, isAuthenticated, setUser } from '@shared/composables/useUser'
import { useUpdateProgress } from '@shared/composables/useUpdateProgress'
import { installAttempt, startPage } from '@/composables/usePageStart'
import { clearUserStorage, loadUser, refreshRequest, saveUser } from '@/composables/useUser'
import { installBridge, settle, storedUser, subscription } from './helpers'

const stored = storedUser({ simplified_status: 'trial', is_brand_new: true })

describe('user service', () => {
  it('loadUser fills the store from a stored record and leaves it alone for none or a failure', async () => {
    const bridge = installBridge({ LoadUserData: () => null })
    expect(await loadUser()).toBeNull()
    expect(isAuthenticated.value).toBe(false)

    bridge.script('LoadUserData', () => stored)
    expect(await loadUser()).toEqual(stored)
    expect(getUser()).toEqual(stored)

    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    bridge.script('LoadUserData', () => {
      throw 'storage is not initialized'
    })
    expect(await loadUser()).toBeNull()
    expect(err).toHaveBeenCalledWith('Failed to load user data:', 'storage is not initialized')
    expect(getUser()).toEqual(stored)
  })

  it('saveUser stores the record and derives the user; a failure leaves the store and is passed on', async () => {
    const bridge = installBridge()
    const request = subscription({ alias: 'home', auto_renewal: false, price_rub: 199 })
    await saveUser(request)
    expect(bridge.callsOf('SaveUserData')).toEqual([[request]])
    expect(getUser()).toEqual({
      email: 'user@example.com',
      public_request_id: 'req-1',
      simplified_status: 'paid',
      paid_until: '2099-01-01T00:00:00Z',
      payment_link: 'https://pay.example/r1',
      alias: 'home',
      is_brand_new: false,
      auto_renewal: false,
    })

    vi.spyOn(console, 'error').mockImplementation(() => {})
    bridge.script('SaveUserData', () => {
      throw 'request is nil'
    })
    await expect(saveUser(subscription({ public_request_id: 'other' }))).rejects.toBe('request is nil')
    expect(getUser()?.public_request_id).toBe('req-1')
  })

  it('clearUserStorage empties the store only when the backend cleared the file', async () => {
    const bridge = installBridge({ ClearUserData: () => { throw 'open userdata.json: no such file or directory' } })
    setUser(stored)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(clearUserStorage()).rejects.toMatch(/no such file/)
    expect(isAuthenticated.value).toBe(true)
    bridge.script('ClearUserData', () => null)
    await clearUserStorage()
    expect(isAuthenticated.value).toBe(false)
  })

  it('refreshRequest saves the looked-up subscription, and only logs failures', async () => {
    const bridge = installBridge({ GetRequest: () => ({ data: { request: subscription({ simplified_status: 'blocked' }) }, error: null }) })
    await refreshRequest()
    expect(bridge.calls).toHaveLength(0) // nobody signed in

    setUser(stored)
    await refreshRequest()
    expect(bridge.callsOf('GetRequest')).toEqual([['req-1']])
    expect(getUser()?.simplified_status).toBe('blocked')

    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    bridge.script('GetRequest', () => {
      throw 'request_deleted'
    })
    await refreshRequest()
    expect(err).toHaveBeenCalledWith('Failed to refresh request:', 'request_deleted')
    expect(getUser()?.simplified_status).toBe('blocked')

    bridge.script('GetRequest', () => ({ data: { request: null }, error: null }))
    await refreshRequest()
    expect(bridge.callsOf('SaveUserData')).toHaveLength(1)
  })
})

describe('page start', () => {
  it('an uninstalled copy shows the progress and loads no user', async () => {
    const bridge = installBridge({ StartInstallIfNeeded: () => true, LoadUserData: () => stored })
    const target = new EventTarget() as EventTarget & Window
    const stop = await startPage(target)
    expect(useUpdateProgress().isActive.value).toBe(true)
    expect(bridge.callsOf('LoadUserData')).toHaveLength(0)
    expect(bridge.callsOf('GetRequest')).toHaveLength(0)
    stop()
  })

  it('an installed copy loads and refreshes the user, then refreshes on focus after 10 s', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const bridge = installBridge({
      StartInstallIfNeeded: () => false,
      LoadUserData: () => stored,
      GetRequest: () => ({ data: { request: subscription() }, error: null }),
    })
    const target = new EventTarget() as EventTarget & Window
    const stop = await startPage(target)
    expect(bridge.calls.map((c) => c.method)).toEqual(['StartInstallIfNeeded', 'LoadUserData', 'GetRequest', 'SaveUserData'])
    expect(getUser()?.simplified_status).toBe('paid')

    target.dispatchEvent(new Event('blur'))
    vi.advanceTimersByTime(10_000)
    target.dispatchEvent(new Event('focus'))
    await settle()
    expect(bridge.callsOf('GetRequest')).toHaveLength(2)
    stop()
  })

  it('retry and "online" run the install attempt, which hides the progress until it starts again', async () => {
    let installing = false
    const bridge = installBridge({ StartInstallIfNeeded: () => installing })
    const target = new EventTarget() as EventTarget & Window
    const stop = await startPage(target)
    const p = useUpdateProgress()

    p.startUpdate()
    target.dispatchEvent(new Event('online'))
    await settle()
    expect(p.isActive.value).toBe(false)
    expect(bridge.callsOf('StartInstallIfNeeded')).toHaveLength(2)

    installing = true
    p.failUpdate()
    p.triggerRetry()
    await settle()
    expect(bridge.callsOf('StartInstallIfNeeded')).toHaveLength(3)
    expect([p.isActive.value, p.isError.value]).toEqual([true, false])

    stop()
    target.dispatchEvent(new Event('online'))
    await settle()
    expect(bridge.callsOf('StartInstallIfNeeded')).toHaveLength(3)
  })

  it('an install attempt that fails to ask leaves the progress hidden', async () => {
    installBridge({ StartInstallIfNeeded: () => { throw 'boom' } })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await installAttempt()).toBe(false)
    expect(useUpdateProgress().isActive.value).toBe(false)
  })
})
