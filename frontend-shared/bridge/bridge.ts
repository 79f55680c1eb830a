// The page's single bridge: the chosen transport, event listeners by name, and the window runtime.
import { detectTransport, errorText, RUNTIME_METHODS, type Transport } from './transport'

export type EventCallback = (...args: unknown[]) => void

let transport: Transport | null = null
const listeners = new Map<string, Set<EventCallback>>()

function dispatch(name: string, args: unknown[]): void {
  const set = listeners.get(name)
  if (!set) return
  for (const cb of [...set]) {
    try {
      cb(...args)
    } catch (e) {
      console.error(`listener of "${name}" failed:`, e)
    }
  }
}

/** The transport in use, chosen on first use. */
export function getTransport(): Transport {
  if (!transport) {
    transport = detectTransport()
    transport.listen(dispatch)
  }
  return transport
}

/**
 * Replaces the transport (tests use a test double; `null` makes the next use detect again).
 * Listeners stay registered.
 */
export function setTransport(next: Transport | null): void {
  transport = next
  if (next) next.listen(dispatch)
}

/** Calls a bound operation by name. Rejects with the backend's error text as a plain string. */
export function callOperation(method: string, args: unknown[]): Promise<unknown> {
  try {
    return getTransport().call(method, args)
  } catch (e) {
    return Promise.reject(errorText(e))
  }
}

/** Subscribes to a backend event; the payload values arrive as separate arguments. Returns the unsubscribe. */
export function EventsOn(name: string, callback: EventCallback): () => void {
  getTransport()
  let set = listeners.get(name)
  if (!set) {
    set = new Set()
    listeners.set(name, set)
  }
  set.add(callback)
  return () => {
    listeners.get(name)?.delete(callback)
  }
}

/** Drops every listener of the named events. */
export function EventsOff(name: string, ...more: string[]): void {
  for (const n of [name, ...more]) listeners.delete(n)
}

/** Delivers an event to the page's listeners as if the backend had sent it. */
export function EventsEmit(name: string, ...args: unknown[]): void {
  dispatch(name, args)
}

/** Minimises the window (nothing in a browser). */
export function WindowMinimise(): void {
  getTransport().runtime(RUNTIME_METHODS.minimise, [])
}

/** Hides the window; the tray brings it back (nothing in a browser). */
export function WindowHide(): void {
  getTransport().runtime(RUNTIME_METHODS.hide, [])
}

/** Opens an address in the user's default browser (logged to the console in a browser). */
export function BrowserOpenURL(url: string): void {
  getTransport().runtime(RUNTIME_METHODS.openURL, [url])
}

/** Starts moving the frameless window with the pointer; call on a primary-button press. */
export function WindowStartDrag(): void {
  getTransport().runtime(RUNTIME_METHODS.startDrag, [])
}
