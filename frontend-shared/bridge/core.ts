// The bound object: one call stub per operation of the generated catalogue (operations.ts).
import { callOperation } from './bridge'
import { OPERATION_NAMES, type Operations } from './operations'
import { PENDING_OPERATION_NAMES, type PendingOperations } from './pending'

export type OperationName = keyof Operations

// Compile-time guard: the name list and the interface name the same operations.
type Unlisted = Exclude<OperationName, (typeof OPERATION_NAMES)[number]>
const everyOperationListed: [Unlisted] extends [never] ? true : Unlisted = true
void everyOperationListed

type BoundObject = Operations & PendingOperations

function makeStubs(): BoundObject {
  const stubs: Record<string, (...args: unknown[]) => Promise<unknown>> = {}
  for (const name of [...OPERATION_NAMES, ...PENDING_OPERATION_NAMES])
    stubs[name] = (...args: unknown[]) => callOperation(name, args)
  return Object.freeze(stubs) as unknown as BoundObject
}

/** The bound object. `core` and `SharedApp` are the same stubs under the two names the backend binds. */
export const core: BoundObject = makeStubs()
export const SharedApp: BoundObject = core
