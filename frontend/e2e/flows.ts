// Shared pieces of the end-to-end tests: a browser and a bridge test double per test, and waiting
// helpers for the calls the double records, its event stream and the page's address.
import { afterEach, beforeEach } from 'vitest'
import { BridgeTestDouble, type Handler } from './BridgeTestDouble'
import { launch, openPage, type BrowserBed, type Page } from './browser'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/**
 * Gives each test of the calling file a fresh chromium, closed after the test together with the
 * bridge test double it started. The answer, `start`, opens the page at `hash` against a new double
 * that answers with `answers`.
 */
export function pageSession() {
  let bed: BrowserBed
  let bridge: BridgeTestDouble | null = null

  beforeEach(async () => {
    bed = await launch()
  })

  afterEach(async () => {
    await bed.close()
    await bridge?.stop()
    bridge = null
  })

  return async function start(answers: Record<string, Handler> = {}, hash = '/') {
    const double = await new BridgeTestDouble(answers).start()
    bridge = double
    const { page, console } = await openPage(bed, double.pageURL(hash))
    return { page, console, bridge: double }
  }
}

/** Waits until the page has made `count` calls of `method`. */
export async function calledTimes(b: BridgeTestDouble, method: string, count = 1, timeout = 10_000): Promise<void> {
  const until = Date.now() + timeout
  while (b.callsOf(method).length < count) {
    if (Date.now() > until) throw new Error(`${method} was called ${b.callsOf(method).length} times, want ${count}`)
    await sleep(25)
  }
}

/** Waits until the page's event stream is open, so that emitted events arrive. */
export async function eventsOpen(b: BridgeTestDouble): Promise<void> {
  const until = Date.now() + 10_000
  while (b.listeners === 0) {
    if (Date.now() > until) throw new Error('the page opened no event stream')
    await sleep(25)
  }
}

/** The texts the page wrote to the program's log through LogUI. */
export function logLines(b: BridgeTestDouble): string[] {
  return b.callsOf('LogUI').map((args) => String(args[0]))
}

/** Waits until the page has logged a line. */
export async function logged(b: BridgeTestDouble, line: string, timeout = 10_000): Promise<void> {
  const until = Date.now() + timeout
  while (!logLines(b).includes(line)) {
    if (Date.now() > until) throw new Error(`"${line}" was not logged; got ${JSON.stringify(logLines(b))}`)
    await sleep(25)
  }
}

export const hashOf = (page: Page) => new URL(page.url()).hash

export { sleep }
