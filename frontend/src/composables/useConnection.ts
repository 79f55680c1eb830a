// The dashboard's connection flows: the status poll, the connect button, the connection-kind tabs and
// the reactions to the configuration watcher's events. The state and the chosen kind live in the global
// state, so they survive moving between screens.
import { ref, toRef, watch } from 'vue'
import { core, errorText } from '@shared/bridge'
import type { SelectorItem } from '@shared/components/UISelector.vue'
import { useAwgBackgroundRefresh } from '@shared/composables/useAwgBackgroundRefresh'
import { globalState } from '@shared/composables/useGlobalState'
import { addNotification } from '@shared/composables/useNotifications'
import { getUser } from '@shared/composables/useUser'
import type { Connection, UserData } from '@shared/types/records'
import type { VPNState } from '@shared/types/vpnState'
import { logUI } from '@shared/composables/useLog'
import { storedConnectOptions } from '@shared/composables/useSettings'
import { isExpired, parsePaidUntil } from '@shared/utils/subscription'
import { loadUser, saveUser } from './useUser'

export const STATUS_POLL_MS = 2000

export const STATUS_TEXTS: Readonly<Record<VPNState, string>> = {
  connecting: 'Подключаемся...',
  disconnecting: 'Отключаемся...',
  connected: 'Вы подключены',
  blocked: 'Подписка неактивна',
  error: 'Ошибка подключения',
  disconnected: 'Нажмите для подключения',
}

export const ConnectionWarnings = {
  inactive: 'Подписка неактивна',
  connectFailed: 'Не удалось подключиться. Проверьте интернет-соединение.',
  disconnectFailed: 'Не удалось отключиться от сервера.',
} as const

export function useVpnState() {
  return toRef(globalState, 'vpnState')
}

export function useSelectedKeyType() {
  return toRef(globalState, 'selectedKeyType')
}

/** The stored subscription cannot be used: expired (or without a readable date) or blocked. */
export function subscriptionInactive(user: UserData | null, now: number): boolean {
  if (!user) return true
  return user.simplified_status === 'blocked' || isExpired(parsePaidUntil(user.paid_until), now)
}

/**
 * The state after a status answer. "disconnected" never overrides "connecting" and "connected" never
 * overrides "disconnecting": a poll can arrive while a connect or disconnect call is still under way.
 * Other answers leave the state alone.
 */
export function stateAfterPoll(current: VPNState, answer: unknown): VPNState {
  if (answer === 'connected') return current === 'disconnecting' ? current : 'connected'
  if (answer === 'disconnected') return current === 'connecting' ? current : 'disconnected'
  return current
}

/** Tabs of the connection kinds, in the configuration's order; a kind without a title shows its key. */
export function connectionTabs(connections: readonly Connection[] | null): SelectorItem[] {
  return (connections ?? []).map((c, i) => ({ id: i + 1, name: c.title || c.key_type, value: c.key_type }))
}

function warn(message: string): void {
  addNotification({ message, variant: 'warning' })
}

/** Call from the dashboard's setup; `start` when it appears, `stop` when it goes. */
export function useConnection() {
  const state = useVpnState()
  const selectedKeyType = useSelectedKeyType()
  const tabs = ref<SelectorItem[]>([])
  const kinds = ref<Connection[]>([])
  const { isSilentReconnecting, isBlockedByServer } = useAwgBackgroundRefresh()
  let timer: ReturnType<typeof setInterval> | undefined

  async function statusCheck(): Promise<void> {
    if (subscriptionInactive(getUser(), Date.now())) {
      state.value = 'blocked'
      return
    }
    // The backend has just replaced the tunnel in the background; a poll now would flicker.
    if (isSilentReconnecting.value) return
    let answer: unknown
    try {
      answer = await core.GetAWGStatus()
    } catch {
      return
    }
    if (isSilentReconnecting.value) return
    if (subscriptionInactive(getUser(), Date.now())) {
      state.value = 'blocked'
      return
    }
    state.value = stateAfterPoll(state.value, answer)
  }

  async function connect(): Promise<void> {
    state.value = 'connecting'
    try {
      const id = getUser()?.public_request_id
      if (!id) throw 'publicRequestID is empty'
      const reply = await core.GetRequest(id)
      const request = reply?.data?.request
      if (request) {
        await saveUser(request)
        const until = parsePaidUntil(request.paid_until)
        if ((until !== null && until <= Date.now()) || request.simplified_status === 'blocked') {
          state.value = 'disconnected'
          logUI(`connect blocked status=${request.simplified_status} paidUntil=${request.paid_until}`)
          warn(ConnectionWarnings.inactive)
          return
        }
      }
      const options = await storedConnectOptions(kinds.value, selectedKeyType.value)
      if (options) await core.ConnectAWGWithOptions(id, selectedKeyType.value, '', options)
      else await core.ConnectAWG(id, selectedKeyType.value, '')
      logUI(`connect success public_request_id=${id}`)
      state.value = 'connected'
    } catch (e) {
      logUI(`connect error ${errorText(e)}`)
      state.value = 'error'
      warn(ConnectionWarnings.connectFailed)
    }
  }

  /** Takes the tunnel down through "disconnecting"; a failure ends in "error" with a warning. */
  async function disconnect(successLine: string, errorPrefix: string): Promise<boolean> {
    state.value = 'disconnecting'
    try {
      await core.DisconnectAWG()
      logUI(successLine)
      state.value = 'disconnected'
      return true
    } catch (e) {
      logUI(`${errorPrefix} ${errorText(e)}`)
      state.value = 'error'
      warn(ConnectionWarnings.disconnectFailed)
      return false
    }
  }

  async function disconnectFromError(): Promise<void> {
    try {
      await core.DisconnectAWG()
      logUI('disconnect from error state success')
      state.value = 'disconnected'
    } catch (e) {
      logUI(`disconnect from error state error ${errorText(e)}`)
    }
  }

  /** The connect button. */
  async function toggle(): Promise<void> {
    const from = state.value
    logUI(`click connect state=${from}`)
    switch (from) {
      case 'disconnected':
        return connect()
      case 'connected':
      case 'connecting':
        await disconnect('disconnect success', 'disconnect error')
        return
      case 'error':
        return disconnectFromError()
      default:
        return
    }
  }

  /** A tab click. The new kind is connected only when the user presses the button again. */
  async function chooseTab(kind: string): Promise<void> {
    if (kind === selectedKeyType.value || state.value === 'disconnecting' || state.value === 'blocked') return
    if (state.value === 'connected' || state.value === 'connecting') {
      // On failure the old kind stays selected.
      if (!(await disconnect('disconnect on tab switch', 'disconnect on tab switch error'))) return
    }
    selectedKeyType.value = kind
  }

  async function loadTabs(): Promise<void> {
    let list: Connection[] | null = null
    try {
      list = await core.GetConnections()
    } catch (e) {
      logUI(`GetConnections error ${errorText(e)}`)
    }
    kinds.value = list ?? []
    tabs.value = connectionTabs(list)
    const first = tabs.value[0]
    if (first && !tabs.value.some((t) => t.value === selectedKeyType.value)) selectedKeyType.value = first.value
  }

  // The watcher stored the blocked status: pick it up and show it.
  watch(isBlockedByServer, async (blocked) => {
    if (!blocked) return
    await loadUser()
    state.value = 'blocked'
  })

  // A page reloaded on the dashboard loads the stored user after the first check, which found none
  // and showed "blocked": check again as soon as a user is there instead of waiting for the next tick.
  let running = false
  watch(
    () => getUser() !== null,
    (present) => {
      if (present && running) void statusCheck()
    },
  )

  function start(): void {
    stop()
    running = true
    void statusCheck()
    timer = setInterval(() => void statusCheck(), STATUS_POLL_MS)
  }

  function stop(): void {
    running = false
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }

  return { state, selectedKeyType, tabs, statusCheck, toggle, chooseTab, loadTabs, start, stop }
}
