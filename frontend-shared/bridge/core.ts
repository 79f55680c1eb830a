// The bound object: one call stub per operation of the generated catalogue (operations.ts).
import { callOperation } from './bridge'
import { OPERATION_NAMES, type Operations } from './operations'

export type OperationName = keyof Operations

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
