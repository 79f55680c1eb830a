// The program's page as the flow sees it, whichever way it runs: `PageScreen` drives the page that
// the headless program serves over its loopback bridge in chromium (Playwright), `WindowScreen` the
// program's own window through WebKitWebDriver. Elements are found by the same script in both.
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { screenshot, type Page } from '../../frontend/e2e/browser'
import { poll } from './bed'

/** An element of the page: by test id, placeholder, text, or role and accessible name; optionally inside a test id. */
export interface Target {
  testId?: string
  placeholder?: string
  text?: string | RegExp
  role?: 'button' | 'tab' | 'radio' | 'switch' | 'dialog'
  name?: string
  within?: string
}

type WireTarget = Omit<Target, 'text'> & { text?: string; pattern?: string }

const wire = (t: Target): WireTarget =>
  t.text instanceof RegExp ? { ...t, text: undefined, pattern: t.text.source } : (t as WireTarget)

/** The first visible element matching a target: a script run in the page, as `(${FIND})(target)`. */
const FIND = String.raw`(t) => {
  const visible = (el) => {
    const box = el.getBoundingClientRect()
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden'
  }
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim()
  const root = t.within ? document.querySelector('[data-testid="' + t.within + '"]') : document
  if (!root) return null
  const roles = { button: 'button,[role=button]', tab: '[role=tab]', radio: '[role=radio]', switch: '[role=switch]', dialog: '[role=dialog]' }
  let found
  if (t.testId) found = [...root.querySelectorAll('[data-testid="' + t.testId + '"]')]
  else if (t.placeholder) found = [...root.querySelectorAll('[placeholder="' + t.placeholder + '"]')]
  else if (t.role) found = [...root.querySelectorAll(roles[t.role])].filter((el) => t.name === undefined || norm(el.getAttribute('aria-label') || el.textContent) === t.name)
  else {
    const matches = (s) => (t.pattern ? new RegExp(t.pattern).test(s) : s === t.text)
    // The innermost elements whose text matches.
    found = [...(t.within ? [root] : []), ...root.querySelectorAll('*')].filter((el) => matches(norm(el.textContent)) && ![...el.children].some((c) => matches(norm(c.textContent))))
  }
  return found.find(visible) || null
}`

/** The page as the flow drives it. */
export interface Screen {
  /** Waits until a target is shown. */
  waitFor(t: Target, timeoutMs?: number): Promise<void>
  isShown(t: Target): Promise<boolean>
  /** Clicks a target (waiting for it first). */
  click(t: Target, timeoutMs?: number): Promise<void>
  /** Types a value into an input. */
  fill(t: Target, value: string): Promise<void>
  /** The address's hash part ("#/dashboard"). */
  hash(): Promise<string>
  /** Calls a bound operation as the page would; answers its result (rejects with the error text). */
  call(method: string, args?: unknown[]): Promise<unknown>
  /** Reloads the page (the page's start runs again). */
  reload(): Promise<void>
  /** Saves a picture of the page as NAME.png in the run's artifacts. */
  shot(name: string): Promise<void>
}

/** The headless program's page in chromium. */
export class PageScreen implements Screen {
  constructor(readonly page: Page, readonly url: string, readonly bridge: string, readonly token: string, readonly artifacts: string) {}

  private async handle(t: Target) {
    const h = await this.page.evaluateHandle<Element | null>(`(${FIND})(${JSON.stringify(wire(t))})`)
    const el = h.asElement()
    if (!el) await h.dispose()
    return el
  }
  async waitFor(t: Target, timeoutMs = 30_000) {
    await poll(`${JSON.stringify(wire(t))} on the page`, () => this.isShown(t), timeoutMs, 100)
  }
  async isShown(t: Target) {
    return this.page.evaluate<boolean>(`(${FIND})(${JSON.stringify(wire(t))}) !== null`)
  }
  async click(t: Target, timeoutMs = 30_000) {
    await this.waitFor(t, timeoutMs)
    await (await this.handle(t))!.click()
  }
  async fill(t: Target, value: string) {
    await this.waitFor(t)
    await (await this.handle(t))!.fill(value)
  }
  async hash() {
    return new URL(this.page.url()).hash
  }
  async call(method: string, args: unknown[] = []) {
    const r = await fetch(`${this.bridge}/call`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
    })
    const reply = await r.json()
    if ('error' in reply) throw new Error(String(reply.error))
    return reply.result
  }
  async reload() {
    await this.page.goto(this.url)
  }
  async shot(name: string) {
    await screenshot(this.page, name, this.artifacts)
  }
}

/** A W3C WebDriver session of WebKitWebDriver driving the program's window. */
export class WindowScreen implements Screen {
  constructor(readonly driver: string, readonly session: string, readonly artifacts: string) {}

  /** Starts a session whose browser is the program at `binary` (with --automation); answers its id. */
  static async open(driver: string, binary: string, artifacts: string, timeoutMs = 90_000): Promise<WindowScreen> {
    const r = await fetch(`${driver}/session`, {
      method: 'POST',
      body: JSON.stringify({ capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } } }),
      signal: AbortSignal.timeout(timeoutMs),
    })
    const reply = await r.json()
    if (!reply.value?.sessionId) throw new Error(`no WebDriver session: ${JSON.stringify(reply)}`)
    return new WindowScreen(driver, reply.value.sessionId, artifacts)
  }

  private async send(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown): Promise<any> {
    const r = await fetch(`${this.driver}/session/${this.session}${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(120_000),
    })
    const reply = await r.json()
    if (reply.value && typeof reply.value === 'object' && 'error' in reply.value) throw new Error(`${path}: ${reply.value.error}: ${reply.value.message}`)
    return reply.value
  }
  private async script(body: string, args: unknown[] = []) {
    return this.send('POST', '/execute/sync', { script: body, args })
  }
  private async element(t: Target): Promise<string | null> {
    const ref = await this.script(`return (${FIND})(arguments[0])`, [wire(t)])
    return ref ? (Object.values(ref)[0] as string) : null
  }
  async waitFor(t: Target, timeoutMs = 30_000) {
    await poll(`${JSON.stringify(wire(t))} in the window`, () => this.isShown(t), timeoutMs, 150)
  }
  async isShown(t: Target) {
    return (await this.element(t)) !== null
  }
  async click(t: Target, timeoutMs = 30_000) {
    await this.waitFor(t, timeoutMs)
    // The driver clicks at the element's centre at once: wait until it has stopped moving (popups
    // slide in) and nothing covers that point.
    let last = ''
    const el = await poll(`${JSON.stringify(wire(t))} to settle in the window`, async () => {
      const ref = await this.script(
        `const el = (${FIND})(arguments[0]); if (!el) return null
         const r = el.getBoundingClientRect(), top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
         return [el, JSON.stringify([r.x, r.y, r.width, r.height]), !!top && (el === top || el.contains(top))]`,
        [wire(t)],
      )
      if (!ref) return null
      const [element, box, reachable] = ref as [Record<string, string>, string, boolean]
      const settled = box === last && reachable
      last = box
      return settled ? Object.values(element)[0] : null
    }, timeoutMs, 100)
    await this.send('POST', `/element/${el}/click`, {})
  }
  async fill(t: Target, value: string) {
    await this.waitFor(t)
    const el = await this.element(t)
    await this.send('POST', `/element/${el}/clear`, {})
    await this.send('POST', `/element/${el}/value`, { text: value })
  }
  async hash() {
    return String(await this.script('return location.hash'))
  }
  async call(method: string, args: unknown[] = []) {
    const reply = await this.send('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve(window.webkit.messageHandlers.brenvo.postMessage({ id: 900000 + Math.floor(Math.random() * 99999), method: arguments[0], args: arguments[1] }))
          .then((r) => done(typeof r === 'string' ? JSON.parse(r) : r), (e) => done({ error: String(e && e.message || e) }))`,
      args: [method, args],
    })
    if (reply && 'error' in reply) throw new Error(String(reply.error))
    return reply?.result
  }
  async reload() {
    await this.send('POST', '/refresh', {})
  }
  async shot(name: string) {
    // The driver's screenshot waits for the next painted frame, which a still page never makes: a
    // pixel that flickers for two seconds gives it one.
    await this.script(`const d = document.createElement('div')
      d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none'
      document.body.appendChild(d)
      let n = 0
      const t = setInterval(() => {
        d.style.background = n++ % 2 ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)'
        if (n > 40) { clearInterval(t); d.remove() }
      }, 50)`)
    const png = await this.send('GET', '/screenshot')
    writeFileSync(join(this.artifacts, `${name}.png`), Buffer.from(png, 'base64'))
  }
  /** Ends the session; the program ends with its window. */
  async end() {
    await fetch(`${this.driver}/session/${this.session}`, { method: 'DELETE', signal: AbortSignal.timeout(30_000) }).catch(() => undefined)
  }
}
