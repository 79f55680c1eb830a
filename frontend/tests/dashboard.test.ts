import { mount, type VueWrapper } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import UIToggleButton from '@shared/components/UIToggleButton.vue'
import { useNotifications } from '@shared/composables/useNotifications'
import { getUser, setUser } from '@shared/composables/useUser'
import type { UserData } from '@shared/types/records'
import { VPN_STATES, type VPNState } from '@shared/types/vpnState'
import Dashboard from '@/pages/Dashboard.vue'
import {
  connectionTabs,
  stateAfterPoll,
  STATUS_POLL_MS,
  useConnection,
  useSelectedKeyType,
  useVpnState,
} from '@/composables/useConnection'
import { installBridge, mountAt, settle, storedUser, subscription, type Answers } from './helpers'

const DAY = 86_400_000
const paid = storedUser({ simplified_status: 'active', paid_until: new Date(Date.now() + 30 * DAY).toISOString(), payment_link: '' })
const expired: UserData = { ...paid, paid_until: new Date(Date.now() - 60_000).toISOString() }
const undated: UserData = { ...paid, paid_until: 'soon' }
const blocked: UserData = { ...paid, simplified_status: 'blocked' }

/** The dashboard's connection service in a bare component; nothing starts by itself. */
function harness() {
  let c!: ReturnType<typeof useConnection>
  const w = mount(defineComponent({ setup: () => ((c = useConnection()), () => h('div')) }))
  return { c, w }
}

const warnings = () => useNotifications().inlineNotifications.value.map((n) => [n.variant, n.message])
const logs = (bridge: ReturnType<typeof installBridge>) => bridge.callsOf('LogUI').map((a) => a[0])

describe('status poll answers', () => {
  it('apply by the current state', () => {
    for (const from of VPN_STATES) {
      expect(stateAfterPoll(from, 'connected'), `${from} + connected`).toBe(from === 'disconnecting' ? from : 'connected')
      expect(stateAfterPoll(from, 'disconnected'), `${from} + disconnected`).toBe(from === 'connecting' ? from : 'disconnected')
      for (const other of ['connecting', 'error', '', null, 42]) expect(stateAfterPoll(from, other)).toBe(from)
    }
  })
})

describe('status check', () => {
  type Answer = string | { fail: string }
  const cases: Array<[string, UserData | null, boolean, VPNState, Answer, VPNState, boolean]> = [
    // name, stored user, silent window open, state before, GetAWGStatus answer, state after, asked
    ['connected answer', paid, false, 'disconnected', 'connected', 'connected', true],
    ['disconnected answer', paid, false, 'connected', 'disconnected', 'disconnected', true],
    ['disconnected never overrides connecting', paid, false, 'connecting', 'disconnected', 'connecting', true],
    ['connected lifts a block once the subscription is valid', paid, false, 'blocked', 'connected', 'connected', true],
    ['error answer leaves the state', paid, false, 'connected', 'error', 'connected', true],
    ['failed poll leaves the state', paid, false, 'error', { fail: 'tunnel managers are not initialized' }, 'error', true],
    ['error state follows a disconnected answer', paid, false, 'error', 'disconnected', 'disconnected', true],
    ['expired subscription: blocked without a call', expired, false, 'connected', 'connected', 'blocked', false],
    ['unreadable date counts as expired', undated, false, 'disconnected', 'connected', 'blocked', false],
    ['blocked status: blocked without a call', blocked, false, 'disconnected', 'disconnected', 'blocked', false],
    ['no stored user: blocked', null, false, 'disconnected', 'connected', 'blocked', false],
    ['silent reconnect window: no call', paid, true, 'connected', 'disconnected', 'connected', false],
    ['expiry wins over the silent window', expired, true, 'connected', 'connected', 'blocked', false],
  ]
  it.each(cases)('%s', async (_name, user, silent, before, answer, after, asked) => {
    const bridge = installBridge({
      GetAWGStatus: () => {
        if (typeof answer === 'object') throw answer.fail
        return answer
      },
    })
    if (user) setUser(user)
    const { c, w } = harness()
    if (silent) bridge.emit('awg_config_refreshed')
    c.state.value = before
    await c.statusCheck()
    expect(c.state.value).toBe(after)
    expect(bridge.callsOf('GetAWGStatus')).toHaveLength(asked ? 1 : 0)
    w.unmount()
  })

  it('drops an answer that arrives after a silent reconnect began', async () => {
    let answer!: (s: string) => void
    const bridge = installBridge({ GetAWGStatus: () => new Promise<string>((r) => (answer = r)) })
    setUser(paid)
    const { c, w } = harness()
    c.state.value = 'connected'
    const check = c.statusCheck()
    bridge.emit('awg_config_refreshed')
    answer('disconnected')
    await check
    expect(c.state.value).toBe('connected')
    w.unmount()
  })
})

describe('connect button', () => {
  it('connects the selected kind with the stored id, saving the fresh subscription first', async () => {
    const request = subscription({ paid_until: new Date(Date.now() + DAY).toISOString() })
    const bridge = installBridge({ GetRequest: () => ({ data: { request }, error: null }) })
    setUser(paid)
    const { c, w } = harness()
    useSelectedKeyType().value = 'vless'
    await c.toggle()
    expect(c.state.value).toBe('connected')
    expect(bridge.calls.map((x) => x.method).filter((m) => m !== 'LogUI')).toEqual(['GetRequest', 'SaveUserData', 'ConnectAWG'])
    expect(bridge.callsOf('ConnectAWG')).toEqual([['req-1', 'vless', '']])
    expect(getUser()?.paid_until).toBe(request.paid_until)
    expect(logs(bridge)).toEqual(['click connect state=disconnected', 'connect success public_request_id=req-1'])
    w.unmount()
  })

  it('asks for split routing when the chosen kind offers it over AmneziaWG and the switch is on', async () => {
    const kinds = [
      { title: 'С обходом', key_type: 'local', is_local_routing_available: true },
      { title: 'Обычный', key_type: 'plain', is_local_routing_available: false },
      { title: 'VLESS', key_type: 'vl', vpn_type: 'vless', is_local_routing_available: true },
    ]
    type Values = Record<string, string> | { fail: string }
    const cases: Array<[string, string, Values, unknown[] | null]> = [
      // name, chosen kind, stored values (GetSettingValues), options asked for (null: a plain ConnectAWG)
      ['on', 'local', { local_route: 'true', vpn_type: 'awg' }, [{ local_route: true }]],
      ['off', 'local', { local_route: 'false' }, null],
      ['on, but the kind does not offer it', 'plain', { local_route: 'true' }, null],
      ['on, but the kind runs over VLESS', 'vl', { local_route: 'true' }, null],
      ['on, but the protocol setting chose VLESS', 'local', { local_route: 'true', vpn_type: ' VLESS ' }, null],
      ['values cannot be read', 'local', { fail: 'storage is not initialized' }, null],
    ]
    for (const [name, kind, values, options] of cases) {
      const bridge = installBridge({
        GetConnections: () => kinds,
        GetSettingValues: () => {
          if ('fail' in values) throw values.fail
          return values
        },
      })
      setUser(paid)
      const { c, w } = harness()
      await c.loadTabs()
      c.selectedKeyType.value = kind
      c.state.value = 'disconnected'
      await c.toggle()
      w.unmount()
      expect(c.state.value, name).toBe('connected')
      if (options) {
        expect(bridge.callsOf('ConnectAWGWithOptions'), name).toEqual([['req-1', kind, '', ...options]])
        expect(bridge.callsOf('ConnectAWG'), name).toEqual([])
      } else {
        expect(bridge.callsOf('ConnectAWG'), name).toEqual([['req-1', kind, '']])
        expect(bridge.callsOf('ConnectAWGWithOptions'), name).toEqual([])
      }
      if ('fail' in values) expect(logs(bridge), name).toContain('GetSettingValues error storage is not initialized')
    }
  })

  it.each([
    ['blocked', subscription({ simplified_status: 'blocked' })],
    ['paid until now', subscription({ paid_until: new Date(Date.now() - 1000).toISOString() })],
  ])('an inactive subscription (%s) at GetRequest stays disconnected without a connect call', async (_n, request) => {
    const bridge = installBridge({ GetRequest: () => ({ data: { request }, error: null }) })
    setUser(paid)
    const { c, w } = harness()
    await c.toggle()
    expect(c.state.value).toBe('disconnected')
    expect(bridge.callsOf('ConnectAWG')).toHaveLength(0)
    expect(warnings()).toEqual([['warning', 'Подписка неактивна']])
    expect(logs(bridge)[1]).toBe(`connect blocked status=${request.simplified_status} paidUntil=${request.paid_until}`)
    w.unmount()
  })

  it('an unreadable paid-until date or an answer without a record does not stop the connect', async () => {
    const bridge = installBridge({ GetRequest: () => ({ data: { request: subscription({ paid_until: '' }) }, error: null }) })
    setUser(paid)
    const { c, w } = harness()
    await c.toggle()
    expect(c.state.value).toBe('connected')
    c.state.value = 'disconnected'
    bridge.script('GetRequest', () => ({ data: null, error: { code: 'x', localized_message: '' } }))
    await c.toggle()
    expect(bridge.callsOf('ConnectAWG')).toHaveLength(2)
    w.unmount()
  })

  it.each([
    ['no subscription id', { ...paid, public_request_id: '' }, {}, 'connect error publicRequestID is empty'],
    ['GetRequest fails', paid, { GetRequest: () => { throw 'API client is not initialized' } }, 'connect error API client is not initialized'],
    ['ConnectAWG fails', paid, { ConnectAWG: () => { throw 'failed to start tunnel: no TUN' } }, 'connect error failed to start tunnel: no TUN'],
  ])('%s: "error" and the connect warning', async (_n, user, answers, line) => {
    const bridge = installBridge(answers)
    setUser(user)
    const { c, w } = harness()
    await c.toggle()
    expect(c.state.value).toBe('error')
    expect(logs(bridge)).toContain(line)
    expect(warnings()).toEqual([['warning', 'Не удалось подключиться. Проверьте интернет-соединение.']])
    w.unmount()
  })

  it('disconnects from "connected" and from "error"; failures as specified', async () => {
    const bridge = installBridge()
    setUser(paid)
    const { c, w } = harness()
    c.state.value = 'connected'
    const pending = c.toggle()
    expect(c.state.value).toBe('disconnecting')
    await pending
    expect(c.state.value).toBe('disconnected')

    bridge.script('DisconnectAWG', () => {
      throw 'tunnel manager is not initialized'
    })
    c.state.value = 'connected'
    await c.toggle()
    expect(c.state.value).toBe('error')
    expect(warnings()).toEqual([['warning', 'Не удалось отключиться от сервера.']])
    await c.toggle()
    expect(c.state.value).toBe('error')
    bridge.script('DisconnectAWG', () => null)
    await c.toggle()
    expect(c.state.value).toBe('disconnected')
    expect(logs(bridge)).toEqual([
      'click connect state=connected',
      'disconnect success',
      'click connect state=connected',
      'disconnect error tunnel manager is not initialized',
      'click connect state=error',
      'disconnect from error state error tunnel manager is not initialized',
      'click connect state=error',
      'disconnect from error state success',
    ])
    expect(warnings()).toHaveLength(1)
    w.unmount()
  })

  it('does nothing from "blocked" and "disconnecting" but log the click', async () => {
    const bridge = installBridge()
    setUser(paid)
    const { c, w } = harness()
    for (const s of ['blocked', 'disconnecting'] as const) {
      c.state.value = s
      await c.toggle()
      expect(c.state.value).toBe(s)
    }
    expect(bridge.calls.map((x) => x.method)).toEqual(['LogUI', 'LogUI'])
    w.unmount()
  })
})

describe('tabs', () => {
  it('are built from the connections, a kind without a title showing its key', () => {
    expect(
      connectionTabs([
        { title: 'Быстрый', key_type: 'awg' },
        { title: '', key_type: 'vless' },
      ] as never),
    ).toEqual([
      { id: 1, name: 'Быстрый', value: 'awg' },
      { id: 2, name: 'vless', value: 'vless' },
    ])
    expect(connectionTabs(null)).toEqual([])
  })

  it('select the first kind when none or a vanished one is selected, and keep a present one', async () => {
    const bridge = installBridge({ GetConnections: () => [{ title: 'A', key_type: 'a' }, { title: 'B', key_type: 'b' }] })
    const { c, w } = harness()
    await c.loadTabs()
    expect(c.selectedKeyType.value).toBe('a')
    c.selectedKeyType.value = 'b'
    await c.loadTabs()
    expect(c.selectedKeyType.value).toBe('b')
    c.selectedKeyType.value = 'gone'
    await c.loadTabs()
    expect(c.selectedKeyType.value).toBe('a')
    bridge.script('GetConnections', () => null)
    await c.loadTabs()
    expect([c.tabs.value, c.selectedKeyType.value]).toEqual([[], 'a'])
    w.unmount()
  })

  it('switching while connected disconnects and selects; a failed disconnect keeps the old kind', async () => {
    const bridge = installBridge()
    const { c, w } = harness()
    c.selectedKeyType.value = 'a'
    c.state.value = 'connected'
    await c.chooseTab('b')
    expect([c.state.value, c.selectedKeyType.value]).toEqual(['disconnected', 'b'])
    expect(bridge.callsOf('ConnectAWG')).toHaveLength(0)

    bridge.script('DisconnectAWG', () => {
      throw 'busy'
    })
    c.state.value = 'connecting'
    await c.chooseTab('a')
    expect([c.state.value, c.selectedKeyType.value]).toEqual(['error', 'b'])
    expect(logs(bridge)).toEqual(['disconnect on tab switch', 'disconnect on tab switch error busy'])

    // From "error" or "disconnected" the kind changes without a call; the same kind, "blocked" and
    // "disconnecting" ignore the click.
    await c.chooseTab('a')
    expect(c.selectedKeyType.value).toBe('a')
    for (const s of ['blocked', 'disconnecting'] as const) {
      c.state.value = s
      await c.chooseTab('b')
      expect(c.selectedKeyType.value).toBe('a')
    }
    expect(bridge.callsOf('DisconnectAWG')).toHaveLength(2)
    w.unmount()
  })
})

describe('Dashboard', () => {
  const mountDashboard = (answers: Answers) =>
    mountAt(
      Dashboard,
      '/dashboard',
      { GetConnections: () => [{ title: 'Быстрый', key_type: 'awg' }, { title: '', key_type: 'vless' }], ...answers },
      { settle: false },
    )
  const statusLine = (w: VueWrapper) => w.get('[data-testid="vpn-status"]').text()

  it('polls at once and every 2 s while shown, pausing 5 s after each config refresh', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
    setUser(paid)
    const { bridge, w } = await mountDashboard({ GetAWGStatus: () => 'connected' })
    expect(bridge.calls[0]?.method).toBe('GetAWGStatus')
    await settle()
    expect(statusLine(w)).toBe('Вы подключены')
    expect(w.findAll('[role="tab"]').map((t) => [t.text(), t.attributes('aria-selected')])).toEqual([
      ['Быстрый', 'true'],
      ['vless', 'false'],
    ])
    const polls = () => bridge.callsOf('GetAWGStatus').length
    vi.advanceTimersByTime(STATUS_POLL_MS)
    expect(polls()).toBe(2)

    bridge.emit('awg_config_refreshed')
    vi.advanceTimersByTime(3000)
    bridge.emit('awg_config_refreshed')
    vi.advanceTimersByTime(4999)
    expect(polls()).toBe(2)
    // The window closes 5 s after the second event; the next tick of the poll asks again.
    vi.advanceTimersByTime(1 + STATUS_POLL_MS)
    expect(polls()).toBeGreaterThanOrEqual(3)
    const after = polls()

    w.unmount()
    vi.advanceTimersByTime(10 * STATUS_POLL_MS)
    expect(polls()).toBe(after)
  })

  it('checks again at once when the stored user arrives after the first check', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const { bridge, w } = await mountDashboard({ GetAWGStatus: () => 'disconnected' })
    await settle()
    expect([statusLine(w), bridge.callsOf('GetAWGStatus').length]).toEqual(['Подписка неактивна', 0])
    setUser(paid)
    await settle()
    expect([statusLine(w), bridge.callsOf('GetAWGStatus').length]).toEqual(['Нажмите для подключения', 1])
    w.unmount()
  })

  it('keeps the state across visits and turns "blocked" on "awg_blocked", reloading the user', async () => {
    setUser(paid)
    useVpnState().value = 'connected'
    const { bridge, w } = await mountDashboard({ GetAWGStatus: () => new Promise(() => {}), LoadUserData: () => blocked })
    expect(statusLine(w)).toBe('Вы подключены')
    bridge.emit('awg_blocked')
    await settle()
    expect(bridge.callsOf('LoadUserData')).toHaveLength(1)
    expect(getUser()?.simplified_status).toBe('blocked')
    expect(statusLine(w)).toBe('Подписка неактивна')
    expect(w.get('.ui-toggle__button').attributes('disabled')).toBeDefined()
    w.unmount()
  })
})

describe('UIToggleButton', () => {
  it.each(VPN_STATES.map((s) => [s] as const))('%s: takes clicks only when it may, and is busy while a call runs', async (state) => {
    const w = mount(UIToggleButton, { props: { state } })
    const button = w.get('button')
    await button.trigger('click')
    const enabled = state === 'disconnected' || state === 'connected' || state === 'error'
    expect(w.emitted('click')?.length ?? 0).toBe(enabled ? 1 : 0)
    expect(w.get('.ui-toggle').attributes('data-state')).toBe(state)
    expect(button.attributes('aria-busy')).toBe(String(state === 'connecting' || state === 'disconnecting'))
  })

  it('names the action in Russian', () => {
    const name = (state: VPNState) => mount(UIToggleButton, { props: { state } }).get('button').attributes('aria-label')
    expect([name('disconnected'), name('connected'), name('blocked')]).toEqual([
      'Подключить VPN',
      'Отключить VPN',
      'Подключение недоступно',
    ])
  })
})
