// A test double of the backend's loopback bridge: serves the built page (e2e-dist/) and answers
// POST /call from scripted handlers, streams GET /events as server-sent events, and records every call.
// It speaks the same protocol as `brenvoapp --headless --bridge-listen`, so the page runs unchanged.
import { randomBytes } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'

/** Answers one call: return (or resolve) the result; throw a string to answer an error. */
export type Handler = (...args: any[]) => unknown

// Built by `npm run e2e` from the same sources as dist/, into a folder of its own.
const DIST = fileURLToPath(new URL('../e2e-dist/', import.meta.url))

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

/** What an installed copy without a signed-in user answers at start. */
export const DEFAULT_ANSWERS: Record<string, Handler> = {
  StartInstallIfNeeded: () => false,
  IsRequiredUpdate: () => false,
  CheckForUpdate: () => '',
  LoadUserData: () => null,
  GetAppVersion: () => '1.1.0.75',
  GenerateHWID: () => '5f0c2a9e-77d1-4c3b-9e0a-1d2e3f4a0042',
  IsInviteCodeOnLoginEnabled: () => false,
  GetSupportLink: () => 'https://t.me/brenvo_support',
  GetSupportEmail: () => 'support@brenvo.example',
}

/** A paid subscription with a week left, as the service answers it. */
export function subscriptionRecord(overrides: Record<string, unknown> = {}) {
  return {
    public_request_id: 'e2e-paid-1',
    simplified_status: 'active',
    paid_until: new Date(Date.now() + 7 * 86_400_000 + 3_600_000).toISOString(),
    payment_link: 'https://pay.brenvo.example/e2e',
    alias: null,
    is_brand_new: false,
    number_of_available_keys: 2,
    key_limit: 3,
    user: { email: 'member@example.com' },
    auto_renewal: null,
    ...overrides,
  }
}

/** The stored snapshot of a subscription record (what LoadUserData answers). */
export function storedUser(request: ReturnType<typeof subscriptionRecord>) {
  return {
    email: request.user.email,
    public_request_id: request.public_request_id,
    simplified_status: request.simplified_status,
    paid_until: request.paid_until,
    payment_link: request.payment_link,
    alias: request.alias,
    is_brand_new: request.is_brand_new,
    auto_renewal: request.auto_renewal,
  }
}

/**
 * A signed-in copy with two connection kinds, no tunnel, help content, one setting and the support
 * values; the stored user is `request`.
 */
export function signedInAnswers(request = subscriptionRecord()): Record<string, Handler> {
  return {
    LoadUserData: () => storedUser(request),
    GetRequest: () => ({ data: { request }, error: null }),
    SaveUserData: () => null,
    GetConnections: () => [
      { title: 'Быстрый', localized_title: null, relative_path: 'awg', key_type: 'awg', is_local_routing_available: false, local_routing_link: null },
      { title: '', localized_title: null, relative_path: 'vless', key_type: 'vless', vpn_type: 'vless', is_local_routing_available: false, local_routing_link: null },
    ],
    GetAWGStatus: () => 'disconnected',
    DisconnectAWG: () => null,
    GetFAQConfig: () => ({
      main_description: 'Ответы на частые вопросы. Не нашли ответ — [напишите нам](https://t.me/brenvo_support).',
      topics: [
        {
          id: 'start',
          title: 'Начало работы',
          questions: [
            { id: 'q1', title: 'Как подключиться?', type: 'text', text: 'Нажмите большую кнопку на главном экране.', link: null },
            { id: 'q2', title: 'Не открываются сайты', type: 'text', text: 'Смените сервер или проверьте https://status.brenvo.example.', link: 'https://brenvo.example/faq' },
          ],
        },
      ],
    }),
    IsChangeServerEnabled: () => false,
    LoadPreferences: () => ({ selected_key_type: '', selected_iso_country_code: '', setting_values: {} }),
    GetSettings: () => [
      { key: 'notifications', type: 'toggle', title: 'Уведомления', description: 'Напомним о продлении подписки', default_value: 'false' },
    ],
    GetSettingValues: () => ({}),
    GetSystemInfo: () => ({ public_request_id: request.public_request_id, device_id: 'dev-42', client_ip: '10.0.0.2', server_ip: '' }),
    GetSupportChatURL: () => 'https://support.brenvo.example/chat',
  }
}

export interface RecordedCall {
  method: string
  args: unknown[]
}

export class BridgeTestDouble {
  readonly token = randomBytes(16).toString('hex')
  readonly calls: RecordedCall[] = []
  private readonly answers: Record<string, Handler>
  private readonly streams = new Set<ServerResponse>()
  private server: Server | null = null
  private origin = ''

  constructor(answers: Record<string, Handler> = {}) {
    this.answers = { ...DEFAULT_ANSWERS, ...answers }
  }

  async start(): Promise<this> {
    this.server = createServer((req, res) => void this.serve(req, res))
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve))
    this.origin = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`
    return this
  }

  /** The address the backend prints: the page takes the token from it. */
  pageURL(hash = '/'): string {
    return `${this.origin}/?token=${this.token}#${hash}`
  }

  script(method: string, handler: Handler): void {
    this.answers[method] = handler
  }

  callsOf(method: string): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args)
  }

  /** Pushes an event to every open event stream. */
  emit(event: string, ...args: unknown[]): void {
    const line = `data: ${JSON.stringify({ event, args })}\n\n`
    for (const s of this.streams) s.write(line)
  }

  get listeners(): number {
    return this.streams.size
  }

  async stop(): Promise<void> {
    for (const s of this.streams) s.end()
    this.streams.clear()
    const server = this.server
    this.server = null
    if (server) {
      server.closeAllConnections()
      await new Promise<void>((resolve) => server.close(() => resolve()))
    }
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', this.origin)
    if (req.method === 'POST' && url.pathname === '/call') return this.call(req, res)
    if (req.method === 'GET' && url.pathname === '/events') return this.events(url, res)
    if (req.method === 'GET') return this.file(url.pathname, res)
    res.writeHead(405).end()
  }

  private async call(req: IncomingMessage, res: ServerResponse): Promise<void> {
    if (req.headers.authorization !== `Bearer ${this.token}`) return void res.writeHead(401).end()
    let body = ''
    for await (const chunk of req) body += String(chunk)
    let method = ''
    let args: unknown[] = []
    try {
      const parsed = JSON.parse(body) as { method?: unknown; args?: unknown }
      method = typeof parsed.method === 'string' ? parsed.method : ''
      args = Array.isArray(parsed.args) ? parsed.args : []
    } catch {
      return void res.writeHead(400).end()
    }
    this.calls.push({ method, args })
    let reply: { result: unknown } | { error: string }
    try {
      const handler = this.answers[method]
      reply = { result: handler ? ((await handler(...args)) ?? null) : null }
    } catch (e) {
      reply = { error: e instanceof Error ? e.message : String(e) }
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply))
  }

  private events(url: URL, res: ServerResponse): void {
    if (url.searchParams.get('token') !== this.token) return void res.writeHead(401).end()
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' })
    res.write(': open\n\n')
    this.streams.add(res)
    res.on('close', () => this.streams.delete(res))
  }

  private async file(pathname: string, res: ServerResponse): Promise<void> {
    const rel = normalize(decodeURIComponent(pathname === '/' ? '/index.html' : pathname)).replace(/^(\.\.[/\\])+/, '')
    const path = join(DIST, rel)
    if (!path.startsWith(DIST)) return void res.writeHead(404).end()
    try {
      const data = await readFile(path)
      res.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' }).end(data)
    } catch {
      res.writeHead(404).end()
    }
  }
}
