// One flow through the whole client, the same for the headless program in chromium and for the
// program's window: first start installs itself, sign-in by e-mail code, AmneziaWG connect and the
// page behind the tunnel, the watcher's silent reconnect, a blocked subscription, server change,
// VLESS, split routing, sign-out while connected, a signed update, uninstall. Each step leaves
// screenshots in the run's artifacts folder.
import { Resolver } from 'node:dns/promises'
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { BrowserBed } from '../../frontend/e2e/browser'
import { launch, screenshot } from '../../frontend/e2e/browser'
import {
  artifacts,
  connectedPorts,
  poll,
  Process,
  ProgramHome,
  routeDevice,
  routes,
  runningFrom,
  SERVICE_HOST,
  signedUpdate,
  StandIn,
  tunLinks,
  whoami,
} from './bed'
import type { Screen, Target } from './screen'

/** How a run starts the program and (re)attaches its page; what differs between headless and window. */
export interface Runner {
  /** Starts the downloaded copy and answers its page. */
  startDownloaded(): Promise<Screen>
  /** After the downloaded copy handed over to the installed one (running as `pid`): its page. */
  attachInstalled(pid: number): Promise<Screen>
  /** Ends the program and starts the installed copy again: its page. */
  restart(): Promise<Screen>
}

export interface Run {
  runner: Runner
  standIn: StandIn
  home: ProgramHome
  /** A chromium for the pages behind the tunnel. */
  browser: BrowserBed
  artifacts: string
}

const EMAIL = 'anna@demo.test'
const connected: Target = { within: 'vpn-status', text: 'Вы подключены' }

/** Opens an address in a chromium tab, saves a screenshot of it and answers the page's text. */
async function visit(run: Run, url: string, shot: string): Promise<string> {
  const page = await run.browser.browser.newPage()
  try {
    await page.goto(url, { timeout: 15_000 })
    await screenshot(page, shot, run.artifacts)
    return await page.innerText('body')
  } finally {
    await page.close()
  }
}

/** The click on the big button, then the state it leads to. */
async function toggle(screen: Screen, button: 'Подключить VPN' | 'Отключить VPN', then: string, timeoutMs = 90_000) {
  await screen.click({ role: 'button', name: button })
  await screen.waitFor({ within: 'vpn-status', text: then }, timeoutMs)
}

/** Walks from the page's start through onboarding to the sign-in screen. */
async function toSignIn(screen: Screen) {
  const login: Target = { text: 'Введите ваш e-mail' }
  await poll('the sign-in screen', async () => {
    if (await screen.isShown(login)) return true
    if (await screen.isShown({ testId: 'onboarding-splash' })) await screen.click({ testId: 'onboarding-splash' })
    for (const name of ['Уже готов смотреть', 'Позже', 'Отлично']) {
      if (await screen.isShown({ role: 'button', name })) {
        await screen.click({ role: 'button', name })
        break
      }
    }
    return false
  }, 60_000, 200)
}

async function openDashboard(screen: Screen) {
  if (!(await screen.isShown({ testId: 'dashboard' }))) {
    await screen.click({ role: 'button', name: 'Назад на главный экран' })
  }
  await screen.waitFor({ testId: 'dashboard' })
}

async function openProfile(screen: Screen) {
  await screen.click({ role: 'button', name: 'Профиль' })
  await screen.waitFor({ testId: 'profile' })
}

/** The stand-in's peers tell how a request reached them. */
async function expectVia(base: string, via: string) {
  let last = {}
  await poll(`${base} reached via ${via}`, async () => (last = await whoami(base)).via === via, 30_000, 500).catch((e) => {
    throw new Error(`${e.message}; the page answered ${JSON.stringify(last)}`)
  })
}

/** A request to the page behind the tunnel leaves over a VLESS connection to the server's port for `transport`. */
async function expectVLESSOver(run: Run, transport: 'tcp' | 'tls') {
  const port = run.standIn.vlessPorts[transport]
  await poll(`a VLESS connection over ${transport} (port ${port})`, async () => {
    await whoami(run.standIn.behind)
    return connectedPorts(SERVICE_HOST).includes(port)
  }, 30_000, 500)
}

function logCount(home: ProgramHome, line: string): number {
  return home.log().split(line).length - 1
}

/** The flow's steps, in order; each starts where the one before it ended. */
export class Flow {
  screen!: Screen
  requestId = ''
  private routesBefore = ''
  private dnsBefore = ''
  private firstClient = ''

  constructor(readonly run: Run) {}

  private get installDir() {
    return dirname(this.run.home.installed)
  }

  /** First start from a download folder: the install overlay, then the installed copy takes over. */
  async install() {
    const { runner, home } = this.run
    const screen = await runner.startDownloaded()
    // The copy hands over within a second or two: the overlay is pictured when it is caught.
    let pictured = false
    const installedPid = await poll('the installed copy to run', async () => {
      if (!pictured && (await screen.isShown({ testId: 'install-overlay' }).catch(() => false)))
        pictured = await screen.shot('01-install').then(() => true, () => false)
      return runningFrom(this.installDir)[0]
    }, 60_000, 100)
    await poll('the install to be logged', () => home.log().includes('[install] installed copy launched, exiting'))
    expect(existsSync(join(home.root, 'home/Desktop/brenvoapp.desktop'))).toBe(true)
    expect(existsSync(join(home.root, 'data/applications/brenvoapp.desktop'))).toBe(true)
    await poll('the uninstall registration', () => home.registryHolding('UninstallString').length === 1)
    expect(home.registryHolding('HWID')).toHaveLength(1)
    expect(readFileSync(home.registryHolding('UninstallString')[0], 'utf8')).toContain(`${home.installed}\\" --uninstall`)
    this.screen = await runner.attachInstalled(installedPid)
  }

  /** Sign-in by e-mail code, read from the stand-in's console. */
  async signIn() {
    const { screen, run } = this
    await toSignIn(screen)
    await screen.shot('02-sign-in')
    await screen.fill({ placeholder: 'Электронная почта' }, EMAIL)
    await screen.click({ role: 'button', name: 'Отправить код' })
    await screen.waitFor({ text: 'Введите код' })
    const code = await poll('the stand-in to print the code', () => run.standIn.code(EMAIL))
    await screen.fill({ placeholder: 'Код' }, code)
    await screen.shot('03-code')
    await screen.click({ role: 'button', name: 'Продолжить' })
    await screen.waitFor({ testId: 'dashboard' })
    expect(await screen.hash()).toBe('#/dashboard')
    await screen.waitFor({ within: 'vpn-status', text: 'Нажмите для подключения' })
    await screen.shot('04-dashboard')
    this.requestId = ((await screen.call('LoadUserData')) as { public_request_id: string }).public_request_id
    expect(this.requestId).toBeTruthy()
  }

  /** AmneziaWG: the tunnel carries the page behind it, and its DNS server (the machine's now) answers through it. */
  async connectAWG() {
    const { screen, run } = this
    this.routesBefore = routes()
    this.dnsBefore = readFileSync(run.home.resolvConf, 'utf8')
    await toggle(screen, 'Подключить VPN', 'Вы подключены')
    await screen.shot('05-connected-awg')
    expect(tunLinks()).toHaveLength(1)
    expect(routeDevice(new URL(run.standIn.behind).hostname)).toBe(tunLinks()[0])
    expect(readFileSync(run.home.resolvConf, 'utf8')).toContain(run.standIn.dns)
    const resolver = new Resolver({ timeout: 3_000, tries: 2 })
    resolver.setServers([run.standIn.dns])
    expect(await resolver.resolve4('demo.brenvo.test')).toEqual([new URL(run.standIn.behind).hostname])
    await expectVia(run.standIn.behind, 'awg')
    this.firstClient = (await whoami(run.standIn.behind)).client
    expect(await visit(run, run.standIn.behind, '06-page-behind-awg')).toContain(this.firstClient)
  }

  /** The stand-in changes the configuration; the watcher's next check (within a minute) reconnects silently. */
  async silentReconnect() {
    const { screen, run } = this
    const reconnects = logCount(run.home, 'silent reconnect')
    await run.standIn.adminCall('POST', `/admin/rotate?public_request_id=${this.requestId}`)
    await poll('the silent reconnect', () => logCount(run.home, 'silent reconnect') > reconnects, 120_000, 1_000)
    expect(run.home.log()).not.toContain('silent reconnect failed')
    await poll('the new tunnel address behind the tunnel', async () => (await whoami(run.standIn.behind)).client !== this.firstClient, 30_000, 500)
    await screen.waitFor(connected)
    await screen.shot('07-silent-reconnect')
  }

  /** The service blocks the subscription: the watcher's next check records it and the page shows it; the tunnel stays. */
  async blocked() {
    const { screen, run } = this
    await run.standIn.adminCall('POST', `/admin/subscription?email=${EMAIL}&status=blocked`)
    await screen.waitFor({ within: 'vpn-status', text: 'Подписка неактивна' }, 120_000)
    await screen.shot('08-blocked')
    expect(tunLinks()).toHaveLength(1)
    // Unblocked again: the dashboard's refresh at the next page start takes the status back.
    await run.standIn.adminCall('POST', `/admin/subscription?email=${EMAIL}&status=paid`)
    await screen.reload()
    await screen.waitFor(connected, 60_000)
  }

  /** Server change: the tunnel goes down; connected again, the tunnel leads to the other server. */
  async changeServer() {
    const { screen, run } = this
    const serverBefore = (await whoami(run.standIn.behind)).server
    await screen.click({ role: 'button', name: 'Помощь' })
    await screen.click({ role: 'button', name: 'Сменить сервер' })
    await screen.click({ within: 'help-popup', role: 'button', name: 'Сменить сервер' })
    await screen.waitFor({ text: 'Сервер изменён' })
    await screen.shot('09-server-changed')
    await screen.waitFor({ testId: 'dashboard' })
    await screen.waitFor({ within: 'vpn-status', text: 'Нажмите для подключения' })
    expect(tunLinks()).toHaveLength(0)
    await toggle(screen, 'Подключить VPN', 'Вы подключены')
    await poll('the other server behind the tunnel', async () => {
      const now = await whoami(run.standIn.behind)
      return now.via === 'awg' && now.server !== serverBefore
    }, 30_000, 500)
  }

  /** VLESS, chosen in the settings, over tls and then over tcp: the page behind the tunnel again. */
  async vless() {
    const { screen, run } = this
    await toggle(screen, 'Отключить VPN', 'Нажмите для подключения')
    await openProfile(screen)
    await screen.click({ role: 'button', name: 'Настройки' })
    await screen.click({ role: 'radio', name: 'VLESS' })
    await poll('VLESS chosen', async () => ((await screen.call('GetSettingValues')) as Record<string, string>).vpn_type === 'vless')
    await screen.shot('10-settings-vless')
    await screen.click({ role: 'button', name: 'Назад в профиль' })
    await screen.waitFor({ testId: 'profile' })
    await openDashboard(screen)
    await toggle(screen, 'Подключить VPN', 'Вы подключены')
    await screen.shot('11-connected-vless')
    await expectVia(run.standIn.behind, 'vless')
    await visit(run, run.standIn.behind, '12-page-behind-vless')
    await expectVLESSOver(run, 'tls')

    await run.standIn.adminCall('POST', '/admin/vless-transport?value=tcp')
    await toggle(screen, 'Отключить VPN', 'Нажмите для подключения')
    await toggle(screen, 'Подключить VPN', 'Вы подключены')
    await expectVia(run.standIn.behind, 'vless')
    await expectVLESSOver(run, 'tcp')
  }

  /** Split routing, switched on in the settings (back on AmneziaWG): the listed address goes around the tunnel. */
  async splitRouting() {
    const { screen, run } = this
    await toggle(screen, 'Отключить VPN', 'Нажмите для подключения')
    await openProfile(screen)
    await screen.click({ role: 'button', name: 'Настройки' })
    const splitSwitch: Target = { role: 'switch', name: 'Российские сайты без VPN' }
    // Offered for AmneziaWG only: the switch comes with the protocol.
    expect(await screen.isShown(splitSwitch)).toBe(false)
    await screen.click({ role: 'radio', name: 'AmneziaWG' })
    await screen.click(splitSwitch)
    await poll('split routing stored', async () => {
      const values = (await screen.call('GetSettingValues')) as Record<string, string>
      return values.vpn_type === 'awg' && values.local_route === 'true'
    })
    await new Promise((resolve) => setTimeout(resolve, 400))  // the switch's slide (0.2 s) ends before the picture
    await screen.shot('13-settings-split')
    await screen.click({ role: 'button', name: 'Назад в профиль' })
    await screen.waitFor({ testId: 'profile' })
    await openDashboard(screen)
    // Every connect before this one went without split routing.
    expect(run.home.log()).not.toContain('local_route=true')
    await toggle(screen, 'Подключить VPN', 'Вы подключены')
    expect(run.home.log()).toContain('local_route=true vpn_type=awg')
    await expectVia(run.standIn.behind, 'awg')
    await expectVia(run.standIn.around, 'direct')
    expect(routeDevice(new URL(run.standIn.around).hostname)).not.toBe(tunLinks()[0])
    await visit(run, run.standIn.around, '14-split-around')
    await screen.shot('15-split-connected')
  }

  /** Sign-out while connected: the tunnel goes, the machine's routes and DNS are as before. */
  async signOut() {
    const { screen, run } = this
    await openProfile(screen)
    await screen.click({ role: 'button', name: 'Выйти из аккаунта' })
    await screen.click({ role: 'button', name: 'Выйти' })
    await screen.waitFor({ text: 'Введите ваш e-mail' })
    expect(await screen.hash()).toBe('#/login')
    await screen.shot('16-signed-out')
    await poll('the tunnel interfaces to go', () => tunLinks().length === 0)
    expect(routes()).toBe(this.routesBefore)
    expect(readFileSync(run.home.resolvConf, 'utf8')).toBe(this.dnsBefore)
  }

  /** A signed newer version announced: the next start offers it, and the update replaces the program. */
  async update() {
    const { run } = this
    const zip = signedUpdate(run.home.root, '1.1.0.76')
    await run.standIn.adminCall('POST', `/admin/update?version=1.1.0.76&zip=${encodeURIComponent(zip)}`)
    let screen = await run.runner.restart()
    const before = runningFrom(this.installDir)
    await screen.waitFor({ text: 'Доступна новая версия приложения. Нажмите, чтобы загрузить.' }, 60_000)
    await screen.shot('17-update-offer')
    await screen.click({ role: 'button', name: 'Обновить' })
    await poll('the new version in the install folder', () => existsSync(join(this.installDir, 'VERSION')), 60_000)
    const updated = await poll('the updated program to run', () => runningFrom(this.installDir).find((p) => !before.includes(p)), 60_000)
    expect(readFileSync(join(this.installDir, 'VERSION'), 'utf8')).toBe('1.1.0.76')
    screen = this.screen = await run.runner.attachInstalled(updated)
    await toSignIn(screen)
    await screen.shot('18-updated')
  }

  /** Uninstall, as the list of installed programs starts it: everything of the program goes. */
  async uninstall() {
    const { home } = this.run
    const uninstall = new Process([home.installed, '--uninstall', '--silent'], home.env(), 'uninstall')
    expect(await uninstall.exited).toBe(0)
    expect(uninstall.output).toContain('[uninstall] done, terminating')
    await poll('the install folder to go', () => !existsSync(this.installDir), 30_000)
    await poll('every copy to end', () => runningFrom(this.installDir).length === 0, 30_000)
    expect(existsSync(join(home.root, 'home/Desktop/brenvoapp.desktop'))).toBe(false)
    expect(existsSync(join(home.root, 'data/applications/brenvoapp.desktop'))).toBe(false)
    expect(home.registryHolding('UninstallString')).toEqual([])
    expect(home.registryHolding('HWID')).toEqual([])
  }
}

export const STEPS = ['install', 'signIn', 'connectAWG', 'silentReconnect', 'blocked', 'changeServer', 'vless', 'splitRouting', 'signOut', 'update', 'uninstall'] as const

/**
 * The whole flow, or its steps up to `last`. For work on a step, BRENVO_E2E_SKIP (step names
 * separated by commas) leaves steps out, e.g. the two that wait for the watcher (silentReconnect,blocked).
 */
export async function wholeFlow(run: Run, last: (typeof STEPS)[number] = 'uninstall'): Promise<void> {
  const flow = new Flow(run)
  const skip = (process.env.BRENVO_E2E_SKIP ?? '').split(',')
  for (const step of STEPS.slice(0, STEPS.indexOf(last) + 1)) {
    if (skip.includes(step)) continue
    const started = Date.now()
    await flow[step]()
    console.log(`step ${step}: passed in ${((Date.now() - started) / 1000).toFixed(1)} s`)
  }
}

/** The last step to run: all of them, or up to BRENVO_E2E_LAST_STEP (for working on the first steps). */
export function lastStep(): (typeof STEPS)[number] {
  const asked = process.env.BRENVO_E2E_LAST_STEP as (typeof STEPS)[number] | undefined
  if (asked && !STEPS.includes(asked)) throw new Error(`BRENVO_E2E_LAST_STEP=${asked}: not one of ${STEPS.join(', ')}`)
  return asked ?? 'uninstall'
}

/**
 * The whole flow as one suite, around the runner `start` makes: the stand-in, the program's home
 * and a chromium (for the pages behind the tunnel; the headless runner shows the program's page
 * in it too). At the end the program's log is printed, and what `endLog` adds of the runner's own.
 */
export function describeWholeFlow<R extends Runner & { stop(): Promise<void> }>(
  title: string,
  name: string,
  start: (home: ProgramHome, browser: BrowserBed, dir: string) => Promise<R>,
  endLog?: (runner: R) => string,
): void {
  describe(title, () => {
    const dir = artifacts(name)
    let standIn: StandIn
    let home: ProgramHome
    let browser: BrowserBed
    let runner: R

    beforeAll(async () => {
      standIn = await StandIn.start(`${dir}/stand-in`)
      home = new ProgramHome(standIn)
      browser = await launch()
      runner = await start(home, browser, dir)
    })
    afterAll(async () => {
      await browser?.close()
      await runner?.stop()
      await home?.endAll()
      await standIn?.process.stop()
      if (home) console.log(`program log (end):\n${home.log().split('\n').slice(-100).join('\n')}`)
      if (runner && endLog) console.log(endLog(runner))
      home?.remove()
    })

    it('installs, signs in, connects over AmneziaWG and VLESS, follows the service, signs out, updates and uninstalls', async () => {
      await wholeFlow({ runner, standIn, home, browser, artifacts: dir }, lastStep())
    })
  })
}
