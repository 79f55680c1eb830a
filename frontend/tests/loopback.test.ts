// @vitest-environment node
// The loopback transport against a real HTTP server on 127.0.0.1 that speaks the bridge protocol.
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { LoopbackTransport } from '@shared/bridge/transport'

let server: Server
let origin = ''
const seen: { auth: string | undefined; body: string }[] = []

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = ''
    req.on('data', (c: Buffer) => (body += c.toString()))
    req.on('end', () => {
      seen.push({ auth: req.headers.authorization, body })
      if (req.url !== '/call' || req.method !== 'POST') return void res.writeHead(404).end()
      if (req.headers.authorization !== 'Bearer good') return void res.writeHead(401).end()
      const { method, args } = JSON.parse(body) as { method: string; args: unknown[] }
      res.setHeader('Content-Type', 'application/json')
      if (method === 'GetAppVersion') return void res.end(JSON.stringify({ result: '1.1.0.75' }))
      if (method === 'Echo') return void res.end(JSON.stringify({ result: args }))
      if (method === 'Broken') return void res.end('not json')
      res.end(JSON.stringify({ error: `unknown method ${method}` }))
    })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})

afterAll(() => new Promise<void>((r) => server.close(() => r())))

describe('loopback transport', () => {
  it('posts {method, args} with the bearer token and settles by the answer', async () => {
    const t = new LoopbackTransport(origin, 'good')
    await expect(t.call('GetAppVersion', [])).resolves.toBe('1.1.0.75')
    await expect(t.call('Echo', ['a', 2, { k: null }])).resolves.toEqual(['a', 2, { k: null }])
    await expect(t.call('Nope', [])).rejects.toBe('unknown method Nope')
    await expect(t.call('Broken', [])).rejects.toBe('bridge: malformed reply')
    expect(seen[0]).toEqual({ auth: 'Bearer good', body: '{"method":"GetAppVersion","args":[]}' })
  })

  it('rejects with the HTTP status when the token is refused', async () => {
    const t = new LoopbackTransport(origin, 'bad')
    await expect(t.call('GetAppVersion', [])).rejects.toBe('bridge: HTTP 401')
  })

  it('rejects when nothing listens', async () => {
    const t = new LoopbackTransport('http://127.0.0.1:1', 'good')
    await expect(t.call('GetAppVersion', [])).rejects.toMatch(/^bridge: /)
  })
})
