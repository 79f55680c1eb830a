// Writes a line to the program's log under the [ui] tag (and to the console); never fails.
import { core, errorText } from '../bridge'

export function logUI(text: string): void {
  console.info(`[ui] ${text}`)
  core.LogUI(text).catch((e: unknown) => console.error('LogUI failed:', errorText(e)))
}
