// The whole client headless: the real program with its loopback bridge in the client namespace,
// its page in Debian's chromium (Playwright), against the service stand-in and its real peers.
import { afterAll, beforeAll, describe, it } from 'vitest'
import { launch, type BrowserBed } from '../../frontend/e2e/browser'
import { artifacts, ProgramHome, StandIn } from './bed'
import { lastStep, wholeFlow } from './flow'
import { headlessRunner } from './runners'

describe('the whole client, headless in chromium', () => {
  const dir = artifacts('headless')
  let standIn: StandIn
  let home: ProgramHome
  let browser: BrowserBed
  let runner: Awaited<ReturnType<typeof headlessRunner>>

  beforeAll(async () => {
    standIn = await StandIn.start(`${dir}/stand-in`)
    home = new ProgramHome(standIn)
    browser = await launch()
    runner = await headlessRunner(home, browser, dir)
  })
  afterAll(async () => {
    await browser?.close()
    await runner?.stop()
    await home?.endAll()
    await standIn?.process.stop()
    if (home) console.log(`program log (end):\n${home.log().split('\n').slice(-100).join('\n')}`)
    home?.remove()
  })

  it('installs, signs in, connects over AmneziaWG and VLESS, follows the service, signs out, updates and uninstalls', async () => {
    await wholeFlow({ runner, standIn, home, browser, artifacts: dir }, lastStep())
  })
})
