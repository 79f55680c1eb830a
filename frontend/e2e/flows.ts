// Waiting helpers for the end-to-end tests: calls recorded by the bridge test double, its event
// stream, and the page's address.
import type { BridgeTestDouble } from './BridgeTestDouble'
import type { Page } from './browser'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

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
