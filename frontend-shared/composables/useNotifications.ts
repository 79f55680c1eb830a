// The page-wide notification list: inline toasts and blocking cards.
import { computed, readonly, shallowReactive } from 'vue'

export type NotificationVariant = 'neutral' | 'warning' | 'confirmation'
export type NotificationMode = 'inline' | 'blocking'

export interface AppNotification {
  id: string
  message: string
  variant: NotificationVariant
  callback?: () => unknown
  mode: NotificationMode
  closable: boolean
  createdAt: number
  imageUrl?: string
  primaryLabel?: string
  secondaryLabel?: string
}

export interface NotificationOptions {
  message: string
  variant?: NotificationVariant
  callback?: () => unknown
  mode?: NotificationMode
  closable?: boolean
  /** Milliseconds until it disappears by itself; 0 or less keeps it until removed. */
  durationMs?: number
  imageUrl?: string
  primaryLabel?: string
  secondaryLabel?: string
}

export const INLINE_DURATION_MS = 4500

const list = shallowReactive<AppNotification[]>([])
const timers = new Map<string, ReturnType<typeof setTimeout>>()

export function newNotificationId(): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  return `${Date.now()}-${Math.floor(Math.random() * 0x1_0000_0000).toString(16)}`
}

export function removeNotification(id: string): void {
  const t = timers.get(id)
  if (t !== undefined) clearTimeout(t)
  timers.delete(id)
  const i = list.findIndex((n) => n.id === id)
  if (i >= 0) list.splice(i, 1)
}

export function addNotification(options: NotificationOptions): string {
  const mode = options.mode ?? 'inline'
  const n: AppNotification = {
    id: newNotificationId(),
    message: options.message,
    variant: options.variant ?? 'neutral',
    mode,
    closable: options.closable ?? true,
    createdAt: Date.now(),
  }
  if (options.callback) n.callback = options.callback
  if (options.imageUrl !== undefined) n.imageUrl = options.imageUrl
  if (options.primaryLabel !== undefined) n.primaryLabel = options.primaryLabel
  if (options.secondaryLabel !== undefined) n.secondaryLabel = options.secondaryLabel
  list.push(n)
  const duration = options.durationMs ?? (mode === 'inline' ? INLINE_DURATION_MS : 0)
  if (duration > 0) timers.set(n.id, setTimeout(() => removeNotification(n.id), duration))
  return n.id
}

export function clearNotifications(): void {
  for (const t of timers.values()) clearTimeout(t)
  timers.clear()
  list.splice(0, list.length)
}

const inline = computed(() => list.filter((n) => n.mode === 'inline'))
const blocking = computed(() => list.filter((n) => n.mode === 'blocking'))
const notifications = readonly(list)

export function useNotifications() {
  return {
    notifications,
    isActive: computed(() => list.length > 0),
    hasBlocking: computed(() => blocking.value.length > 0),
    inlineNotifications: inline,
    blockingNotifications: blocking,
    addNotification,
    removeNotification,
    clearNotifications,
  }
}
