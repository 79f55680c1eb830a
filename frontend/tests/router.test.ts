import { describe, expect, it } from 'vitest'
import { setUser } from '@shared/composables/useUser'
import { installBridge, routerAt, settle, subscription } from './helpers'

const user = {
  email: 'user@example.com',
  public_request_id: 'req-1',
  simplified_status: 'paid',
  paid_until: '2099-01-01T00:00:00Z',
  payment_link: '',
  is_brand_new: false,
}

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
