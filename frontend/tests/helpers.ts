import { flushPromises, mount } from '@vue/test-utils'
import type { Component } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { setTransport, type OperationName } from '@shared/bridge'
import { setUser } from '@shared/composables/useUser'
import { BridgeTestDouble, type ScriptedAnswer } from '@shared/testing/BridgeTestDouble'
import type { Request, UserData } from '@shared/types/records'
import { makeRouter } from '@/router'

export type Answers = Partial<Record<OperationName, ScriptedAnswer>>

/** Installs a bridge test double with scripted answers as the page's transport. */
export function installBridge(answers: Answers = {}): BridgeTestDouble {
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

export interface MountOptions {
  /** Stored before the router is made, so its entry rules see it. */
  user?: UserData | null
  props?: Record<string, unknown>
  /** Whether to settle after mounting (default true). */
  settle?: boolean
}

/**
 * Mounts `component` in the document under the page's router at `path`, with a bridge test double
 * answering `answers` installed first.
 */
export async function mountAt(component: Component, path: string, answers: Answers = {}, options: MountOptions = {}) {
  const bridge = installBridge(answers)
  if (options.user) setUser(options.user)
  const router = await routerAt(path)
  const w = mount(component, { props: options.props, global: { plugins: [router] }, attachTo: document.body })
  if (options.settle ?? true) await settle()
  return { bridge, router, w }
}

/** A stored user record (what LoadUserData answers), with `overrides`. */
export function storedUser(overrides: Partial<UserData> = {}): UserData {
  return {
    email: 'user@example.com',
    public_request_id: 'req-1',
    simplified_status: 'paid',
    paid_until: '2099-01-01T00:00:00Z',
    payment_link: 'https://pay.example/r1',
    is_brand_new: false,
    ...overrides,
  }
}

export function subscription(overrides: Partial<Request> = {}): Request {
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
    price_rub: null,
    period: null,
    period_name: null,
    ...overrides,
  }
}
