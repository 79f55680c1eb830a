// The two ways a run starts the program and reaches its page: headless with the loopback bridge
// (the page in chromium), and the window driven through WebKitWebDriver.
import { createServer } from 'node:net'
import { openPage, type BrowserBed } from '../../frontend/e2e/browser'
import { poll, Process, type ProgramHome, runningFrom } from './bed'
import type { Runner } from './flow'
import { PageScreen, WindowScreen } from './screen'

/** A free TCP port on this namespace's loopback. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port
      s.close(() => resolve(port))
    })
    s.on('error', reject)
  })
}

/**
 * The program headless on a bridge port of its own; its page opened in a new chromium tab each time
 * (the copies it starts itself, installed or updated, listen on the same address).
 */
export async function headlessRunner(home: ProgramHome, browser: BrowserBed, artifacts: string): Promise<Runner & { stop(): Promise<void> }> {
  const port = await freePort()
  const bridge = `http://127.0.0.1:${port}`
  const url = `${bridge}/?token=${home.token}#/`
  const started: Process[] = []
  let current: PageScreen | null = null
  const answers = async () => {
    const r = await fetch(`${bridge}/call`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${home.token}` },
      body: JSON.stringify({ method: 'GetAppVersion', args: [] }),
    }).catch(() => null)
    return r?.ok
  }
  const start = (exe: string) => started.push(new Process([exe, '--headless', '--bridge-listen', `127.0.0.1:${port}`], home.env(), 'brenvoapp'))
  const attach = async () => {
    await poll('the program to answer on its bridge', answers, 60_000)
    await current?.page.close()
    const { page } = await openPage(browser, url)
    return (current = new PageScreen(page, url, bridge, home.token, artifacts))
  }
  return {
    async startDownloaded() {
      start(home.downloaded)
      return attach()
    },
    async attachInstalled() {
      await poll('the handing-over copy to end', () => started.every((p) => p.exitCode !== null), 60_000)
      return attach()
    },
    async restart() {
      await home.endAll()
      start(home.installed)
      return attach()
    },
    async stop() {
      for (const p of started) await p.stop()
    },
  }
}

/**
 * The program's window under WebKitWebDriver, which starts the program itself (with --automation)
 * and passes its own environment on. A copy the program starts itself (installed, updated) is not
 * driven: once it is seen running it is ended and started again by the driver.
 */
export async function windowRunner(home: ProgramHome, artifacts: string): Promise<Runner & { stop(): Promise<void>; driver: Process }> {
  const port = await freePort()
  const driver = new Process(['/usr/bin/WebKitWebDriver', `--port=${port}`], home.env(), 'WebKitWebDriver')
  const url = `http://127.0.0.1:${port}`
  await poll('WebKitWebDriver to answer', () => fetch(`${url}/status`).then((r) => r.ok).catch(() => false), 30_000)
  let current: WindowScreen | null = null
  const open = async (binary: string) => (current = await WindowScreen.open(url, binary, artifacts))
  return {
    driver,
    startDownloaded: () => open(home.downloaded),
    async attachInstalled(pid: number) {
      await current?.end()
      process.kill(pid, 'SIGTERM')
      await poll('the copy the program started to end', () => !runningFrom(home.root).includes(pid), 20_000)
      return open(home.installed)
    },
    async restart() {
      await current?.end()
      await poll('the program to end with its window', () => runningFrom(home.root).length === 0, 20_000)
      return open(home.installed)
    },
    async stop() {
      await current?.end()
      await driver.stop()
    },
  }
}
