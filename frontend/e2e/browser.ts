// Debian's chromium driven by playwright-core, headless, at the window's size.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'

export const WINDOW = { width: 460, height: 720 }
export const ARTIFACTS = fileURLToPath(new URL('../../test-artifacts/page/', import.meta.url))

const CHROMIUM = process.env.BRENVO_CHROMIUM ?? '/usr/bin/chromium'

export interface BrowserBed {
  browser: BrowserContext
  close(): Promise<void>
}

/** A fresh chromium profile; closed with its folder. */
export async function launch(): Promise<BrowserBed> {
  const profile = mkdtempSync(join(tmpdir(), 'brenvo-e2e-'))
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: WINDOW,
    locale: 'ru-RU',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    browser,
    async close() {
      await browser.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

/** A new tab whose console lines are kept. */
export async function openPage(bed: BrowserBed, url: string): Promise<{ page: Page; console: string[] }> {
  const page = await bed.browser.newPage()
  const lines: string[] = []
  page.on('console', (m) => lines.push(`${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => lines.push(`pageerror: ${e.message}`))
  await page.goto(url)
  return { page, console: lines }
}

/** Saves a picture of the page as NAME.png in `dir` (the page tests' artifacts by default). */
export async function screenshot(page: Page, name: string, dir = ARTIFACTS): Promise<void> {
  mkdirSync(dir, { recursive: true })
  await page.evaluate(() => document.fonts.ready)
  await page.screenshot({ path: join(dir, `${name}.png`), animations: 'disabled' })
}

export type { Browser, Page }
