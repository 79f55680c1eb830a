// Transports that carry bound-operation calls, window-runtime calls and backend events between the
// page and the backend. One is chosen at start (`detectTransport`); nothing else in the page knows which.
//
// Window transport (WebKitGTK script message handler named `brenvo`):
//   page → shell   window.webkit.messageHandlers.brenvo.postMessage(message)
//                  message = { id: number, method: string, args: unknown[] }   (a plain object)
//                  `method` is a bound operation name ("GetAppVersion"), or a window-runtime call whose
//                  name starts with "runtime." (see RUNTIME_METHODS); runtime calls need no reply.
//   shell → page   the reply, either as the value of the promise that postMessage returns (handler
//                  registered with reply) or, when postMessage returns nothing, by calling
//                  window.__brenvoReply(id, reply). The reply is { result: value } or { error: "text" },
//                  as an object or as its JSON text. A rejected postMessage promise counts as an error
//                  whose text is the rejection's message.
//   events         the shell evaluates window.__brenvoEmit(name, ...args), e.g.
//                  window.__brenvoEmit("update_progress", "copy", 30).
//
// Loopback transport (page opened as http://127.0.0.1:PORT/?token=TOKEN#/):
//   POST /call with "Authorization: Bearer TOKEN" and body { method, args } → 200 { result } | { error }
//   GET /events?token=TOKEN, a server-sent event stream of `data: {"event": name, "args": [...]}` lines.
//   Window-runtime calls do nothing there, except that opening an address is logged to the console.

/** Runtime calls that the window shell handles itself (message `method` values). */
export const RUNTIME_METHODS = {
  minimise: 'runtime.WindowMinimise',
  hide: 'runtime.WindowHide',
  openURL: 'runtime.BrowserOpenURL',
  startDrag: 'runtime.WindowStartDrag',
} as const

export type RuntimeMethod = (typeof RUNTIME_METHODS)[keyof typeof RUNTIME_METHODS]

/** Delivers one backend event to the page's listeners. */
export type EventSink = (name: string, args: unknown[]) => void

export interface Transport {
  readonly kind: 'window' | 'loopback' | 'none' | 'test-double'
  /** Calls a bound operation; resolves with its result, rejects with the error text (a string). */
  call(method: string, args: unknown[]): Promise<unknown>
  /** A window-runtime call; fire and forget. */
  runtime(method: RuntimeMethod, args: unknown[]): void
  /** Starts delivering backend events to `sink`; called once. */
  listen(sink: EventSink): void
}

interface Reply {
  result?: unknown
  error?: unknown
}

/** The message handler name the window shell registers. */
export const MESSAGE_HANDLER = 'brenvo'
/** Global the shell calls to deliver an event. */
export const EMIT_GLOBAL = '__brenvoEmit'
/** Global the shell calls to answer a call when its message handler has no reply channel. */
export const REPLY_GLOBAL = '__brenvoReply'

interface MessageHandler {
  postMessage(message: unknown): unknown
}

type BridgeWindow = Window & {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> }
  [EMIT_GLOBAL]?: (name: string, ...args: unknown[]) => void
  [REPLY_GLOBAL]?: (id: number, reply: unknown) => void
}

/** Text of a failure in whatever form it arrives (string, Error, anything else). */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  if (reason && typeof reason === 'object' && 'message' in reason) return String(reason.message)
  return String(reason)
}

/** Unpacks a reply envelope: resolves its result or rejects with its error text. */
export function settleReply(reply: unknown): Promise<unknown> {
  let value: unknown = reply
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value)
    } catch {
      return Promise.reject(`bridge: malformed reply`)
    }
  }
  if (value === null || typeof value !== 'object') {
    return Promise.reject(`bridge: malformed reply`)
  }
  const env = value as Reply
  if (env.error !== undefined && env.error !== null) return Promise.reject(errorText(env.error))
  return Promise.resolve(env.result === undefined ? null : env.result)
}

function isThenable(v: unknown): v is PromiseLike<unknown> {
  return !!v && (typeof v === 'object' || typeof v === 'function') && typeof (v as { then?: unknown }).then === 'function'
}

export class WindowTransport implements Transport {
  readonly kind = 'window' as const
  private seq = 0
  private readonly pending = new Map<number, (reply: unknown) => void>()

  constructor(
    private readonly win: BridgeWindow,
    private readonly handler: MessageHandler,
  ) {
    win[REPLY_GLOBAL] = (id: number, reply: unknown) => {
      const done = this.pending.get(id)
      if (!done) return
      this.pending.delete(id)
      done(reply)
    }
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    const id = ++this.seq
    return new Promise<unknown>((resolve, reject) => {
      let posted: unknown
      this.pending.set(id, (reply) => settleReply(reply).then(resolve, reject))
      try {
        posted = this.handler.postMessage({ id, method, args })
      } catch (e) {
        this.pending.delete(id)
        reject(errorText(e))
        return
      }
      if (isThenable(posted)) {
        this.pending.delete(id)
        posted.then(
          (reply) => settleReply(reply).then(resolve, reject),
          (reason) => reject(errorText(reason)),
        )
      }
    })
  }

  runtime(method: RuntimeMethod, args: unknown[]): void {
    try {
      const posted = this.handler.postMessage({ id: ++this.seq, method, args })
      if (isThenable(posted)) {
        posted
          .then((reply) => settleReply(reply))
          .then(undefined, (e: unknown) => console.error(`${method} failed:`, errorText(e)))
      }
    } catch (e) {
      console.error(`${method} failed:`, errorText(e))
    }
  }

  listen(sink: EventSink): void {
    this.win[EMIT_GLOBAL] = (name: string, ...args: unknown[]) => sink(name, args)
  }
}

export class LoopbackTransport implements Transport {
  readonly kind = 'loopback' as const
  private events: EventSource | null = null

  constructor(
    private readonly origin: string,
    private readonly token: string,
  ) {}

  async call(method: string, args: unknown[]): Promise<unknown> {
    let res: Response
    try {
      res = await fetch(`${this.origin}/call`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ method, args }),
      })
    } catch (e) {
      throw `bridge: ${errorText(e)}`
    }
    if (!res.ok) throw `bridge: HTTP ${res.status}`
    let body: unknown
    try {
      body = await res.json()
    } catch {
      throw 'bridge: malformed reply'
    }
    return settleReply(body)
  }

  runtime(method: RuntimeMethod, args: unknown[]): void {
    if (method === RUNTIME_METHODS.openURL) console.info(`[runtime] open in browser: ${String(args[0] ?? '')}`)
  }

  listen(sink: EventSink): void {
    if (this.events || typeof EventSource === 'undefined') return
    this.events = new EventSource(`${this.origin}/events?token=${encodeURIComponent(this.token)}`)
    this.events.onmessage = (msg: MessageEvent<string>) => {
      let parsed: unknown
      try {
        parsed = JSON.parse(msg.data)
      } catch {
        console.error('bridge: malformed event', msg.data)
        return
      }
      const ev = parsed as { event?: unknown; args?: unknown }
      if (typeof ev.event !== 'string') return
      sink(ev.event, Array.isArray(ev.args) ? ev.args : [])
    }
  }
}

/** Used when the page runs with no backend (opened as a plain file or without a token). */
export class NoTransport implements Transport {
  readonly kind = 'none' as const
  call(method: string): Promise<unknown> {
    return Promise.reject(`bridge is not available (${method})`)
  }
  runtime(): void {}
  listen(): void {}
}

/** Picks the transport for this page: the window's message handler, else the loopback bridge. */
export function detectTransport(win: Window = window): Transport {
  const w = win as BridgeWindow
  const handler = w.webkit?.messageHandlers?.[MESSAGE_HANDLER]
  if (handler) return new WindowTransport(w, handler)
  const token = new URLSearchParams(w.location.search).get('token')
  if (token && /^https?:$/.test(w.location.protocol)) return new LoopbackTransport(w.location.origin, token)
  return new NoTransport()
}
