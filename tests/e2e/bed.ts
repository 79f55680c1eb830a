// What an end-to-end run starts and looks at, besides the page: the service stand-in with its peers
// in the server namespace, the program in the client namespace (where this test runs, see run.sh),
// the client namespace's routes and DNS, and waiting by polling.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'

/** A setting given by tests/e2e/CMakeLists.txt (or run.sh). */
export function setting(name: string): string {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through ctest (tests/e2e/run.sh)`)
  return value
}

/** The namespace bed of this run: the client namespace NAMEa (this process's) and the server namespace NAMEb. */
const BED = process.env.BRENVO_E2E_BED ?? ''
const SERVER_NS = `${BED}b`
/** The stand-in's address on the veth (the client's "physical network"). */
export const SERVICE_HOST = '10.200.0.2'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/**
 * Calls `probe` every `everyMs` until it answers something truthy, and answers that. After
 * `timeoutMs` it fails naming `what` and the last answer (or error).
 */
export async function poll<T>(what: string, probe: () => T | Promise<T>, timeoutMs = 30_000, everyMs = 250): Promise<NonNullable<T>> {
  const until = Date.now() + timeoutMs
  let last: unknown
  for (;;) {
    try {
      last = await probe()
      if (last) return last as NonNullable<T>
    } catch (e) {
      last = e instanceof Error ? e.message : e
    }
    if (Date.now() > until) throw new Error(`waited ${timeoutMs / 1000} s for ${what}; last: ${JSON.stringify(last)}`)
    await sleep(everyMs)
  }
}

/** A command's standard output (it must succeed). */
export function sh(command: string): string {
  return execFileSync('sh', ['-c', command], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
}

/** A child process whose output is kept. */
export class Process {
  readonly child: ChildProcess
  output = ''
  exitCode: number | null = null
  readonly exited: Promise<number>

  constructor(argv: string[], env: Record<string, string> = {}, readonly name = argv[0]) {
    this.child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
    this.child.stdout!.on('data', (d) => (this.output += d))
    this.child.stderr!.on('data', (d) => (this.output += d))
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve((this.exitCode = code ?? 128 + (signal ? 15 : 0)))))
  }

  get pid(): number {
    return this.child.pid ?? -1
  }

  /** Waits for a line of output matching `re`; answers its groups. */
  async waitOutput(re: RegExp, timeoutMs = 30_000): Promise<RegExpMatchArray> {
    return poll(`${this.name} to print ${re}`, () => {
      if (this.exitCode !== null) throw new Error(`${this.name} ended (${this.exitCode}):\n${this.output}`)
      return this.output.match(re)
    }, timeoutMs, 50)
  }

  /** Ends the process: TERM, and KILL after 10 s. */
  async stop(): Promise<void> {
    if (this.exitCode !== null || this.child.pid === undefined) return
    this.child.kill('SIGTERM')
    const killer = setTimeout(() => this.child.kill('SIGKILL'), 10_000)
    await this.exited
    clearTimeout(killer)
  }
}

/** The service stand-in (tools/demo-service) in the server namespace, with its peers, web pages and DNS. */
export class StandIn {
  /** The page behind the tunnel (also the tunnel's DNS server), and the one in the route list of split routing. */
  behind = ''
  around = ''
  dns = ''
  /** The VLESS server's ports, by transport. */
  vlessPorts = { tcp: 0, tls: 0 }

  private constructor(readonly process: Process, readonly url: string, readonly admin: string, readonly state: string) {}

  static async start(state: string): Promise<StandIn> {
    const p = new Process(
      [setting('BRENVO_E2E_DEMO_SERVICE'), '--netns', SERVER_NS, '--admin-listen', '127.0.0.1:0', '--listen', `${SERVICE_HOST}:8080`,
        '--peers', '--refresh-minutes', '1', '--state-dir', state, '--awgd', setting('BRENVO_E2E_AWGD')],
      {},
      'demo-service',
    )
    const admin = (await p.waitOutput(/\[demo\] admin on (http:\/\/\S+)/))[1]
    const url = (await p.waitOutput(/\[demo\] listening on (http:\/\/\S+)/, 60_000))[1]
    const standIn = new StandIn(p, url, admin, state)
    const peers = (await standIn.adminCall('GET', '/admin/state')).peers
    Object.assign(standIn, {
      behind: peers.page,
      around: peers.local_page,
      dns: peers.dns.replace(/:53$/, ''),
      vlessPorts: { tcp: peers.vless.tcp_port, tls: peers.vless.tls_port },
    })
    return standIn
  }

  /** An admin request; answers the JSON reply. */
  async adminCall(method: 'GET' | 'POST', path: string): Promise<any> {
    const r = await fetch(this.admin + path, { method })
    const text = await r.text()
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`)
    return text ? JSON.parse(text) : null
  }

  /** The last sign-in code sent to `email`, as printed on the stand-in's console. */
  async code(email: string): Promise<string> {
    const printed = [...this.process.output.matchAll(/\[demo\] one-time code for (\S+): (\d+)/g)].filter((m) => m[1] === email)
    return printed.length ? printed[printed.length - 1][2] : ''
  }
}

/** The processes whose executable lies below `folder`. */
export function runningFrom(folder: string): number[] {
  const pids: number[] = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (readlinkSync(`/proc/${entry}/exe`).startsWith(folder + '/')) pids.push(Number(entry))
    } catch {
      // gone, or not ours to read
    }
  }
  return pids
}

/**
 * The program (the test release build, which trusts the tests' release key) in a per-user
 * environment of its own: a downloaded copy, and where it installs itself. Machine paths of the
 * tunnel point into the same folder, so concurrent runs never meet.
 */
export class ProgramHome {
  readonly root = mkdtempSync(join(tmpdir(), 'brenvo-e2e-'))
  readonly token = 'e2e-token'
  readonly downloaded = join(this.root, 'home/Downloads/brenvoapp')
  readonly installed = join(this.root, 'roaming/brenvoapp/brenvoapp')
  readonly resolvConf = join(this.root, 'resolv.conf')

  constructor(readonly standIn: StandIn) {
    for (const d of ['roaming', 'local', 'home/Downloads', 'home/Desktop', 'config', 'data', 'tmp', 'tunnel']) mkdirSync(join(this.root, d), { recursive: true })
    copyFileSync(setting('BRENVO_E2E_PROGRAM'), this.downloaded)
    writeFileSync(this.resolvConf, `nameserver ${SERVICE_HOST}\n`)
  }

  env(): Record<string, string> {
    const r = this.root
    const service = this.standIn.url
    return {
      APPDATA: `${r}/roaming`,
      LOCALAPPDATA: `${r}/local`,
      HOME: `${r}/home`,
      USERPROFILE: `${r}/home`,
      XDG_CONFIG_HOME: `${r}/config`,
      XDG_DATA_HOME: `${r}/data`,
      TMPDIR: `${r}/tmp`,
      AWG_CONFIG_URL: `${service}/brenvoapp/desktop/config.json`,
      BRENVO_MIRRORS: `${service}/`,
      BRENVO_ROUTE_SOURCES: `${service}/routes/local.zone`,
      BRENVO_BYPASS_RESOLVERS: `${this.standIn.dns}:53`,
      BRENVO_TUNNEL_JOURNAL: `${r}/tunnel/journal`,
      BRENVO_TUNNEL_DATA_DIR: `${r}/tunnel/data`,
      BRENVO_UAPI_DIR: `${r}/tunnel/uapi`,
      BRENVO_MACHINE_SETTINGS: `${r}/tunnel/machine.conf`,
      BRENVO_RESOLV_CONF: this.resolvConf,
      BRENVO_BRIDGE_TOKEN: this.token,
      SSL_CERT_FILE: join(this.standIn.state, 'ca-bundle.pem'),
    }
  }

  /** The per-user registry's values documents that hold a value named `name` (the program's registry is files). */
  registryHolding(name: string): string[] {
    const root = join(this.root, 'config/brenvo/registry')
    if (!existsSync(root)) return []
    return sh(`grep -rl --include=values.json '"${name}"' ${root} || true`).split('\n').filter(Boolean)
  }

  /** The program's log: its log files beside the executables, then the tunnel's ring logs. */
  log(): string {
    let text = ''
    for (const exe of [this.downloaded, this.installed]) {
      const logs = join(dirname(exe), 'logs')
      if (existsSync(logs)) for (const name of readdirSync(logs).sort()) text += readFileSync(join(logs, name), 'utf8')
    }
    const data = join(this.root, 'tunnel/data')
    if (existsSync(data)) text += sh(`find ${data} -name log.bin -exec strings -n 4 {} + || true`)
    return text
  }

  /** Ends every copy still running from this home. */
  async endAll(): Promise<void> {
    for (const pid of runningFrom(this.root)) {
      try {
        process.kill(pid, 'SIGKILL')
      } catch {
        // already gone
      }
    }
    await poll('the program copies to end', () => runningFrom(this.root).length === 0, 10_000)
  }

  remove(): void {
    rmSync(this.root, { recursive: true, force: true })
  }
}

/** The client namespace's routes (both families, every table but local) and its rules. */
export function routes(): string {
  return sh("ip -4 route show table all | grep -v ' table local'; ip -6 route show table all | grep -v ' table local'; ip rule; ip -6 rule")
}

/** The TUN interfaces of the client namespace. */
export function tunLinks(): string[] {
  return sh("ip -o link show type tun | awk -F': ' '{print $2}'").split('\n').filter(Boolean)
}

/** The remote ports of the client namespace's established TCP connections to `host`. */
export function connectedPorts(host: string): number[] {
  return [...sh(`ss -Htn state established dst ${host}`).matchAll(/\S+:(\d+)\s*$/gm)].map((m) => Number(m[1]))
}

/** The interface the client namespace would send a packet to `address` through. */
export function routeDevice(address: string): string {
  return sh(`ip route get ${address}`).match(/ dev (\S+)/)?.[1] ?? ''
}

/** What the stand-in's web page at `base` says about the request: its source and how it came. */
export async function whoami(base: string): Promise<{ client: string; via: string; server: string }> {
  const r = await fetch(new URL('whoami', base), { signal: AbortSignal.timeout(5_000) })
  return r.json()
}

/** Artifacts (screenshots) of one run, under the build tree. */
export function artifacts(run: string): string {
  const dir = join(setting('BRENVO_E2E_ARTIFACTS'), run)
  rmSync(dir, { recursive: true, force: true })
  mkdirSync(dir, { recursive: true })
  console.log(`screenshots: ${dir}`)
  return dir
}

/** A signed update archive: the program as app/brenvoapp, a marker file, and the signed manifest. */
export function signedUpdate(dir: string, version: string): string {
  const app = join(dir, 'release/app')
  mkdirSync(app, { recursive: true })
  copyFileSync(setting('BRENVO_E2E_PROGRAM'), join(app, 'brenvoapp'))
  writeFileSync(join(app, 'VERSION'), version)
  const zip = join(dir, `brenvoapp-${version}.zip`)
  sh(`cd ${dir}/release && zip -q -r ${zip} app`)
  sh(`${setting('BRENVO_E2E_SIGN_RELEASE')} sign ${setting('BRENVO_E2E_RELEASE_KEY')} ${zip} ${version} brenvoapp`)
  return zip
}
