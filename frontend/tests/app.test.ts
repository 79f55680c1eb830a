import { describe, expect, it } from 'vitest'
import { setUser } from '@shared/composables/useUser'
import App from '@/App.vue'
import { mountAt, settle, storedUser, type Answers } from './helpers'

const user = storedUser({ payment_link: '' })

const mountApp = (path: string, answers: Answers = {}) =>
  mountAt(App, path, { StartInstallIfNeeded: () => false, IsRequiredUpdate: () => false, CheckForUpdate: () => '', ...answers })

describe('App', () => {
  it('stays on "/" without a stored user and moves to "/dashboard" as soon as the store holds one', async () => {
    const { router, w, bridge } = await mountApp('/')
    expect(bridge.calls.map((c) => c.method)).toEqual(expect.arrayContaining(['StartInstallIfNeeded', 'LoadUserData', 'IsRequiredUpdate']))
    expect(router.currentRoute.value.path).toBe('/')
    expect(w.find('[data-testid="onboarding"]').exists()).toBe(true)
    setUser(user)
    await settle()
    expect(router.currentRoute.value.path).toBe('/dashboard')
    w.unmount()
  })

  it('a stored user goes from "/" to "/dashboard" once loaded', async () => {
    const { router, w } = await mountApp('/', { LoadUserData: () => user })
    expect(router.currentRoute.value.path).toBe('/dashboard')
    expect(w.find('[data-testid="dashboard"]').exists()).toBe(true)
    w.unmount()
  })

  it('draws the progress overlay after the required-update overlay, both after the frame', async () => {
    const { w, bridge } = await mountApp('/login', {
      IsRequiredUpdate: () => true,
      GetRequiredUpdateText: () => 'Нужна версия 2',
      ApplyRequiredUpdate: () => new Promise(() => {}),
    })
    const order = () => [...document.body.querySelectorAll('.layout-default, [data-testid$="overlay"]')].map((e) => e.getAttribute('data-testid') ?? 'frame')
    expect(order()).toEqual(['frame', 'update-required-overlay'])
    expect(w.text()).toContain('Нужна версия 2')
    await w.get('[data-testid="update-required-overlay"] button').trigger('click')
    await settle()
    expect(bridge.callsOf('ApplyRequiredUpdate')).toHaveLength(1)
    expect(order()).toEqual(['frame', 'update-required-overlay', 'install-overlay'])
    w.unmount()
  })
})
