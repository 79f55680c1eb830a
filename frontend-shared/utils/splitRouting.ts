// Split routing (the country's own sites outside the tunnel): which connection kinds offer the switch
// and what the connect call asks for. The switch is stored with the settings under LOCAL_ROUTE_SETTING.
import type { Connection, ConnectOptions } from '../types/records'

export const LOCAL_ROUTE_SETTING = 'local_route'

export const SPLIT_ROUTING_TEXTS = {
  title: 'Российские сайты без VPN',
  description: 'Сайты и сервисы России открываются напрямую, всё остальное — через VPN.',
  appliesOnReconnect: 'Изменение вступит в силу при следующем подключении',
} as const

const normalized = (text: string | undefined | null) => (text ?? '').trim().toLowerCase()

/**
 * The transport a connect of `kind` will use, as the backend chooses it for a call without a type:
 * the stored "vpn_type" setting when it names one, otherwise the kind's own (empty means AmneziaWG).
 */
export function transportOf(kind: Connection, values: Readonly<Record<string, string>>): 'awg' | 'vless' {
  const saved = normalized(values['vpn_type'])
  if (saved === 'awg' || saved === 'vless') return saved
  return normalized(kind.vpn_type) === 'vless' ? 'vless' : 'awg'
}

/** The chosen kind, or the first one while none is chosen (the dashboard's first tab). */
export function currentKind(connections: readonly Connection[] | null, selected: string): Connection | undefined {
  const list = connections ?? []
  return list.find((c) => c.key_type === selected) ?? (selected === '' ? list[0] : undefined)
}

/** The switch is offered for a kind that allows split routing and connects over AmneziaWG. */
export function splitRoutingOffered(kind: Connection | undefined, values: Readonly<Record<string, string>>): boolean {
  return !!kind && kind.is_local_routing_available && transportOf(kind, values) === 'awg'
}

/** The options of a connect of `kind`: split routing when it is offered and switched on; else none. */
export function connectOptionsFor(
  kind: Connection | undefined,
  values: Readonly<Record<string, string>>,
): ConnectOptions | null {
  return splitRoutingOffered(kind, values) && values[LOCAL_ROUTE_SETTING] === 'true' ? { local_route: true } : null
}
