// The configuration watcher's events, as page-wide flags. Subscribed while a screen that uses the
// service is shown; when it disappears every listener of the three events is dropped.
import { onMounted, onUnmounted, readonly, ref } from 'vue'
import { EventsOff, EventsOn } from '../bridge'

export const SILENT_RECONNECT_WINDOW_MS = 5000

const silent = ref(false)
const blocked = ref(false)
const deleted = ref(false)
let silentTimer: ReturnType<typeof setTimeout> | undefined

function onConfigRefreshed(): void {
  silent.value = true
  if (silentTimer !== undefined) clearTimeout(silentTimer)
  silentTimer = setTimeout(() => {
    silent.value = false
    silentTimer = undefined
  }, SILENT_RECONNECT_WINDOW_MS)
}

const EVENTS = ['awg_config_refreshed', 'awg_blocked', 'awg_request_deleted'] as const

export function subscribeWatcherEvents(): void {
  EventsOn('awg_config_refreshed', onConfigRefreshed)
  EventsOn('awg_blocked', () => {
    blocked.value = true
  })
  EventsOn('awg_request_deleted', () => {
    deleted.value = true
  })
}

export function unsubscribeWatcherEvents(): void {
  EventsOff(...EVENTS)
}

/** Call from a screen's setup. */
export function useAwgBackgroundRefresh() {
  onMounted(subscribeWatcherEvents)
  onUnmounted(unsubscribeWatcherEvents)
  return {
    isSilentReconnecting: readonly(silent),
    isBlockedByServer: readonly(blocked),
    isRequestDeletedByServer: readonly(deleted),
  }
}

/** Clears the flags and the timer (tests only). */
export function resetAwgBackgroundRefreshForTests(): void {
  if (silentTimer !== undefined) clearTimeout(silentTimer)
  silentTimer = undefined
  silent.value = blocked.value = deleted.value = false
}
