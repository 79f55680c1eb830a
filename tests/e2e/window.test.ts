// The whole client in its window: the real program under Xvfb (run.sh --window) in the client
// namespace, driven through WebKitWebDriver, against the service stand-in and its real peers.
import { afterAll, beforeAll, describe, it } from 'vitest'
import { launch, type BrowserBed } from '../../frontend/e2e/browser'
import { artifacts, ProgramHome, StandIn } from './bed'
import { lastStep, wholeFlow } from './flow'
import { windowRunner } from './runners'

describe('the whole client, in its window under WebKitWebDriver', () => {
  const dir = artifacts('window')
  let standIn: StandIn
  let home: ProgramHome
  let browser: BrowserBed
  let runner: Awaited<ReturnType<typeof windowRunner>>

  beforeAll(async () => {
    standIn = await StandIn.start(`${dir}/stand-in`)
    home = new ProgramHome(standIn)
    browser = await launch() // for the pages behind the tunnel
    runner = await windowRunner(home, dir)
  })
  afterAll(async () => {
    await browser?.close()
    await runner?.stop()
    await home?.endAll()
    await standIn?.process.stop()
    if (home) console.log(`program log (end):\n${home.log().split('\n').slice(-100).join('\n')}`)
    if (runner) console.log(`WebKitWebDriver and the program's output (end):\n${runner.driver.output.split('\n').slice(-60).join('\n')}`)
    home?.remove()
  })

  it('installs, signs in, connects over AmneziaWG and VLESS, follows the service, signs out, updates and uninstalls', async () => {
    await wholeFlow({ runner, standIn, home, browser, artifacts: dir }, lastStep())
  })
})
