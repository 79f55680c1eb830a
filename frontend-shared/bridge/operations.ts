// Call stubs of the backend's bound operations. Every stub forwards its arguments positionally and
// returns a promise: resolved with the JSON result, rejected with the error text as a plain string.
// OPERATION_NAMES must list exactly the backend catalogue (checked against `brenvoapp --list-operations`).
import { callOperation } from './bridge'
import type {
  AWGConfig,
  ChangeServerResponse,
  CheckChangeServerResponse,
  ConnectOptions,
  Connection,
  Country,
  DefaultResponse,
  FAQConfig,
  GetOTPCodeResponse,
  Preferences,
  Request,
  Setting,
  TunnelStatus,
  UpdateInfo,
  UserData,
} from '../types/records'

export interface Operations {
  ApplyRequiredUpdate(): Promise<string>
  ApplyUpdate(): Promise<string>
  ChangeServer(requestId: string, keyType: string, countryCode: string): Promise<ChangeServerResponse>
  CheckChangeServer(requestId: string, keyType: string, countryCode: string): Promise<CheckChangeServerResponse>
  CheckForUpdate(): Promise<string>
  CheckOTPCode(email: string, code: string): Promise<DefaultResponse>
  ClearUserData(): Promise<void>
  ConnectAWG(requestId: string, keyType: string, countryCode: string): Promise<void>
  ConnectAWGWithOptions(requestId: string, keyType: string, countryCode: string, options: ConnectOptions): Promise<void>
  DisconnectAWG(): Promise<void>
  DownloadAWGKey(requestId: string, countryCode: string, forceDeviceUpdate: boolean): Promise<AWGConfig>
  ForceBindPublicRequest(requestId: string): Promise<DefaultResponse>
  GenerateHWID(): Promise<string>
  GenerateSupportInfo(requestId: string, deviceId: string, clientIp: string, serverIp: string): Promise<string>
  GetAWGStatus(): Promise<TunnelStatus>
  GetAppVersion(): Promise<string>
  GetAvailableUpdateText(language: string): Promise<string>
  GetConfigRefreshIntervalMinutes(): Promise<number>
  GetConnections(): Promise<Connection[] | null>
  GetCountries(): Promise<Country[] | null>
  GetFAQConfig(): Promise<FAQConfig>
  GetOTPCode(email: string, reason: string, referralCode: string): Promise<GetOTPCodeResponse>
  GetProfileBotLink(): Promise<string>
  GetRequest(requestId: string): Promise<DefaultResponse>
  GetRequiredUpdateText(language: string): Promise<string>
  GetSettingValue(key: string): Promise<string>
  GetSettingValues(): Promise<Record<string, string> | null>
  GetSettings(): Promise<Setting[] | null>
  GetSupportChatURL(): Promise<string>
  GetSupportEmail(): Promise<string>
  GetSupportLink(): Promise<string>
  GetSystemInfo(): Promise<Record<string, string> | null>
  GetTelegramChannelLink(): Promise<string>
  GetUpdateInfo(): Promise<UpdateInfo>
  IsAWGConnected(): Promise<boolean>
  IsBackgroundConfigRefreshEnabled(): Promise<boolean>
  IsChangeServerEnabled(): Promise<boolean>
  IsInviteCodeOnLoginEnabled(): Promise<boolean>
  IsRequiredUpdate(): Promise<boolean>
  LoadPreferences(): Promise<Preferences>
  LoadUserData(): Promise<UserData | null>
  LogUI(text: string): Promise<void>
  LoginWithVPNKey(key: string): Promise<DefaultResponse>
  SavePreferences(preferences: Preferences): Promise<void>
  SaveUserData(request: Request): Promise<void>
  SetClipboardText(text: string): Promise<void>
  StartInstallIfNeeded(): Promise<boolean>
  /** Called by the shell once at start, never by the page; listed because the object exposes it. */
  Startup(): Promise<void>
  UpdateSetting(key: string, value: string): Promise<void>
}

export type OperationName = keyof Operations

/** Every bound operation, in the order of their names. */
export const OPERATION_NAMES = [
  'ApplyRequiredUpdate',
  'ApplyUpdate',
  'ChangeServer',
  'CheckChangeServer',
  'CheckForUpdate',
  'CheckOTPCode',
  'ClearUserData',
  'ConnectAWG',
  'ConnectAWGWithOptions',
  'DisconnectAWG',
  'DownloadAWGKey',
  'ForceBindPublicRequest',
  'GenerateHWID',
  'GenerateSupportInfo',
  'GetAWGStatus',
  'GetAppVersion',
  'GetAvailableUpdateText',
  'GetConfigRefreshIntervalMinutes',
  'GetConnections',
  'GetCountries',
  'GetFAQConfig',
  'GetOTPCode',
  'GetProfileBotLink',
  'GetRequest',
  'GetRequiredUpdateText',
  'GetSettingValue',
  'GetSettingValues',
  'GetSettings',
  'GetSupportChatURL',
  'GetSupportEmail',
  'GetSupportLink',
  'GetSystemInfo',
  'GetTelegramChannelLink',
  'GetUpdateInfo',
  'IsAWGConnected',
  'IsBackgroundConfigRefreshEnabled',
  'IsChangeServerEnabled',
  'IsInviteCodeOnLoginEnabled',
  'IsRequiredUpdate',
  'LoadPreferences',
  'LoadUserData',
  'LogUI',
  'LoginWithVPNKey',
  'SavePreferences',
  'SaveUserData',
  'SetClipboardText',
  'StartInstallIfNeeded',
  'Startup',
  'UpdateSetting',
] as const satisfies readonly OperationName[]

// Compile-time guard: the name list and the interface name the same operations.
type Unlisted = Exclude<OperationName, (typeof OPERATION_NAMES)[number]>
const everyOperationListed: [Unlisted] extends [never] ? true : Unlisted = true
void everyOperationListed

function makeStubs(): Operations {
  const stubs: Record<string, (...args: unknown[]) => Promise<unknown>> = {}
  for (const name of OPERATION_NAMES) stubs[name] = (...args: unknown[]) => callOperation(name, args)
  return Object.freeze(stubs) as unknown as Operations
}

/** The bound object. `core` and `SharedApp` are the same stubs under the two names the backend binds. */
export const core: Operations = makeStubs()
export const SharedApp: Operations = core
