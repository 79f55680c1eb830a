// Operations the page already calls that the backend catalogue does not have yet, with the records
// they carry: typed by hand here, in this one place, until their C++ rows land. The page_operations
// check lists them as pending and fails once one of them is in the catalogue; then its entry goes
// (and this file with the last one).
import type { APIError } from '../types/records'

export interface CheckChangeServerResponse {
  data: { is_change_server_available: boolean } | null
  error: APIError | null
}

export interface ChangeServerResponse {
  data: { success: boolean } | null
  error: APIError | null
}

export interface ConnectOptions {
  local_route: boolean
  vpn_type?: string
}

export type TunnelStatus = 'disconnected' | 'connecting' | 'connected' | 'error'

export interface PendingOperations {
  ChangeServer(requestId: string, keyType: string, countryCode: string): Promise<ChangeServerResponse>
  CheckChangeServer(requestId: string, keyType: string, countryCode: string): Promise<CheckChangeServerResponse>
  ConnectAWG(requestId: string, keyType: string, countryCode: string): Promise<void>
  ConnectAWGWithOptions(requestId: string, keyType: string, countryCode: string, options: ConnectOptions): Promise<void>
  DisconnectAWG(): Promise<void>
  GetAWGStatus(): Promise<TunnelStatus>
  IsAWGConnected(): Promise<boolean>
}

export const PENDING_OPERATION_NAMES = [
  'ChangeServer',
  'CheckChangeServer',
  'ConnectAWG',
  'ConnectAWGWithOptions',
  'DisconnectAWG',
  'GetAWGStatus',
  'IsAWGConnected',
] as const satisfies readonly (keyof PendingOperations)[]
