import { describe, expect, it, vi } from 'vitest'
import {
  core,
  detectTransport,
  EventsOff,
  EventsOn,
  getTransport,
  OPERATION_NAMES,
  SharedApp,
  setTransport,
  WindowHide,
} from '@shared/bridge'
import { LoopbackTransport, NoTransport, WindowTransport } from '@shared/bridge/transport'
import { installBridge } from './helpers'

/** A stand-in for the window's message handler: answers by the given rule and records each message. */
function fakeWindow(answer: (msg: { id: number; method: string; args: unknown[] }, w: Record<string, unknown>) => unknown) {
  const messages: { id: number; method: string; args: unknown[] }[] = []
  const w: Record<string, unknown> = {
    location: new URL('brenvo://app/index.html#/'),
  }
  w.webkit = {
    messageHandlers: {
      brenvo: {
        postMessage(msg: { id: number; method: string; args: unknown[] }) {
          messages.push(msg)
          return answer(msg, w)
        },
      },
    },
  }
  return { w: w as unknown as Window, messages, raw: w }
}

describe('window transport', () => {
  it('sends {id, method, args} and settles from the reply of postMessage, as object or JSON text', async () => {
    const { w, messages } = fakeWindow((msg) => {
      if (msg.method === 'GetAppVersion') return Promise.resolve({ result: '1.1.0.75' })
      if (msg.method === 'GetConnections') return Promise.resolve('{"result":null}')
      if (msg.method === 'ConnectAWG') return Promise.resolve({ error: 'publicRequestID is empty' })
      return Promise.reject(new Error('no handler'))
    })
    const t = detectTransport(w)
    expect(t).toBeInstanceOf(WindowTransport)
    setTransport(t)
    await expect(core.GetAppVersion()).resolves.toBe('1.1.0.75')
    await expect(core.GetConnections()).resolves.toBeNull()
    await expect(core.ConnectAWG('', 'brenvo', '')).rejects.toBe('publicRequestID is empty')
    await expect(core.LogUI('x')).rejects.toBe('no handler')
    expect(messages.map((m) => [m.method, m.args])).toEqual([
      ['GetAppVersion', []],
      ['GetConnections', []],
      ['ConnectAWG', ['', 'brenvo', '']],
      ['LogUI', ['x']],
    ])
    expect(new Set(messages.map((m) => m.id)).size).toBe(4)
  })

  it('takes replies through window.__brenvoReply when postMessage answers nothing', async () => {
    const { w, raw } = fakeWindow((msg, win) => {
      const reply = win.__brenvoReply as (id: number, r: unknown) => void
      setTimeout(() => reply(msg.id, msg.method === 'IsRequiredUpdate' ? { result: true } : '{"error":"storage is not initialized"}'), 0)
      return undefined
    })
    setTransport(detectTransport(w))
    const a = core.IsRequiredUpdate()
    const b = core.LoadUserData()
    await expect(a).resolves.toBe(true)
    await expect(b).rejects.toBe('storage is not initialized')
    // A late or unknown reply is ignored.
    ;(raw.__brenvoReply as (id: number, r: unknown) => void)(999, { result: 1 })
  })

  it('delivers events from window.__brenvoEmit with the payload as separate arguments', () => {
    const { w, raw, messages } = fakeWindow(() => undefined)
    setTransport(detectTransport(w))
    const progress = vi.fn()
    const refreshed = vi.fn()
    const off = EventsOn('update_progress', progress)
    EventsOn('awg_config_refreshed', refreshed)
    const emit = raw.__brenvoEmit as (name: string, ...args: unknown[]) => void
    emit('update_progress', 'download', 30)
    emit('awg_config_refreshed')
    expect(progress).toHaveBeenCalledWith('download', 30)
    expect(refreshed).toHaveBeenCalledWith()

    off()
    emit('update_progress', 'download', 40)
    expect(progress).toHaveBeenCalledTimes(1)

    WindowHide()
    expect(messages.at(-1)).toMatchObject({ method: 'runtime.WindowHide', args: [] })
    EventsOff('awg_config_refreshed')
  })
})

describe('transport choice', () => {
  it('uses the loopback bridge when the address carries a token, else none', () => {
    const loop = detectTransport({ location: new URL('http://127.0.0.1:8765/?token=abc#/login') } as unknown as Window)
    expect(loop).toBeInstanceOf(LoopbackTransport)
    const none = detectTransport({ location: new URL('http://127.0.0.1:8765/#/') } as unknown as Window)
    expect(none).toBeInstanceOf(NoTransport)
    setTransport(none)
    return expect(core.GetAppVersion()).rejects.toBe('bridge is not available (GetAppVersion)')
  })
})

describe('events and stubs', () => {
  it('EventsOff drops every listener of the named events; a failing listener does not stop the others', () => {
    const bridge = installBridge()
    const a = vi.fn()
    const b = vi.fn()
    const c = vi.fn()
    EventsOn('awg_blocked', () => {
      throw new Error('boom')
    })
    EventsOn('awg_blocked', a)
    EventsOn('awg_blocked', b)
    EventsOn('awg_request_deleted', c)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    bridge.emit('awg_blocked')
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([1, 1])
    EventsOff('awg_blocked', 'awg_request_deleted')
    bridge.emit('awg_blocked')
    bridge.emit('awg_request_deleted')
    expect([a.mock.calls.length, b.mock.calls.length, c.mock.calls.length]).toEqual([1, 1, 0])
  })

  it('every stub calls its own operation with positional arguments, under both names', async () => {
    const bridge = installBridge()
    expect(SharedApp).toBe(core)
    const untyped = core as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>
    for (const name of OPERATION_NAMES) await untyped[name]!(1, 'two')
    expect(bridge.calls.map((c) => c.method)).toEqual([...OPERATION_NAMES])
    expect(bridge.calls.every((c) => c.args.length === 2 && c.args[0] === 1 && c.args[1] === 'two')).toBe(true)
    expect(getTransport()).toBe(bridge)
  })
})
