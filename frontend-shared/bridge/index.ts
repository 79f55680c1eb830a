// The page's only way to the backend. See transport.ts for the wire shapes of both transports.
export { OPERATION_NAMES, type Operations } from './operations'
export { core, SharedApp, type OperationName } from './core'
export {
  EventsOn,
  EventsOff,
  EventsEmit,
  WindowMinimise,
  WindowHide,
  BrowserOpenURL,
  WindowStartDrag,
  getTransport,
  setTransport,
  type EventCallback,
} from './bridge'
export {
  detectTransport,
  errorText,
  RUNTIME_METHODS,
  MESSAGE_HANDLER,
  EMIT_GLOBAL,
  REPLY_GLOBAL,
  type Transport,
  type EventSink,
  type RuntimeMethod,
} from './transport'

/** Backend event names. */
export const BackendEvents = {
  updateProgress: 'update_progress',
  installError: 'install_error',
  awgConfigRefreshed: 'awg_config_refreshed',
  awgRequestDeleted: 'awg_request_deleted',
  awgBlocked: 'awg_blocked',
} as const
