// The program's version and this device's id, for the title bar.
import { core } from '../bridge'

export function appVersion(): Promise<string> {
  return core.GetAppVersion()
}

export function deviceId(): Promise<string> {
  return core.GenerateHWID()
}
