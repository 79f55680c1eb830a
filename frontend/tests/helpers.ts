import { flushPromises } from '@vue/test-utils'
import { createMemoryHistory, type Router } from 'vue-router'
import { setTransport } from '@shared/bridge'
import { BridgeTestDouble, type ScriptedAnswer } from '@shared/testing/BridgeTestDouble'
import { makeRouter } from '@/router'

/** Installs a bridge test double with scripted answers as the page's transport. */
export function installBridge(answers: Record<string, ScriptedAnswer> = {}): BridgeTestDouble {
  const bridge = new BridgeTestDouble(answers)
  setTransport(bridge)
  return bridge
}

/** The page's router, in memory, at `path`. */
export async function routerAt(path: string): Promise<Router> {
  const router = makeRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  return router
}

export async function settle(): Promise<void> {
  await flushPromises()
  await flushPromises()
}

export function subscription(overrides: Record<string, unknown> = {}) {
  return {
    public_request_id: 'req-1',
    simplified_status: 'paid',
    paid_until: '2099-01-01T00:00:00Z',
    payment_link: 'https://pay.example/r1',
    alias: null,
    is_brand_new: false,
    number_of_available_keys: 3,
    key_limit: 5,
    user: { email: 'user@example.com' },
    auto_renewal: null,
    ...overrides,
  }
}
