// The dashboard's picture of the connection.
export type VPNState = 'disconnected' | 'connecting' | 'disconnecting' | 'connected' | 'error' | 'blocked'

export const VPN_STATES: readonly VPNState[] = ['disconnected', 'connecting', 'disconnecting', 'connected', 'error', 'blocked']
