import { describe, expect, it } from 'vitest'
import { setUser } from '@shared/composables/useUser'
import { installBridge, routerAt, settle, storedUser, subscription } from './helpers'

const user = storedUser({ payment_link: '' })

describe('router entry rules', () => {
  it('"/login" sends a signed-in user to "/dashboard" and lets others in', async () => {
    installBridge()
    expect((await routerAt('/login')).currentRoute.value.path).toBe('/login')
    setUser(user)
    expect((await routerAt('/login')).currentRoute.value.path).toBe('/dashboard')
  })

  it('"/profile" and "/support" refresh the subscription on opening; other screens do not', async () => {
    const bridge = installBridge({ GetRequest: () => ({ data: { request: subscription() }, error: null }) })
    setUser(user)
    const router = await routerAt('/dashboard')
    for (const path of ['/help', '/settings', '/profile', '/dashboard', '/support']) await router.push(path)
    await settle()
    expect(bridge.callsOf('GetRequest')).toEqual([['req-1'], ['req-1']])
  })

  it('an unknown address leads to "/"', async () => {
    installBridge()
    expect((await routerAt('/nowhere/else')).currentRoute.value.path).toBe('/')
  })
})
