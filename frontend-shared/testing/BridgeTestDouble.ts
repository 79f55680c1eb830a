// A test double of the bridge transport for unit and component tests: scripted answers per operation,
// a record of every call, and events pushed on demand.
import type { OperationName } from '../bridge/core'
import type { EventSink, RuntimeMethod, Transport } from '../bridge/transport'

/** Answers one call: return a value to resolve, throw a string (or Error) to reject. */
export type ScriptedAnswer = (...args: unknown[]) => unknown

export interface RecordedCall {
  method: string
  args: unknown[]
}

export class BridgeTestDouble implements Transport {
  readonly kind = 'test-double' as const
  readonly calls: RecordedCall[] = []
  readonly runtimeCalls: RecordedCall[] = []
  private sink: EventSink | null = null

  /** Operations without a scripted answer resolve with null. Answers are keyed by the generated names,
   * so a test scripting an operation the catalogue lacks does not compile. */
  constructor(private readonly answers: Partial<Record<OperationName, ScriptedAnswer>> = {}) {}

  script(method: OperationName, answer: ScriptedAnswer): this {
    this.answers[method] = answer
    return this
  }

  async call(method: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args })
    const answer = this.answers[method as OperationName]
    if (!answer) return null
    try {
      return await answer(...args)
    } catch (e) {
      throw e instanceof Error ? e.message : e
    }
  }

  runtime(method: RuntimeMethod, args: unknown[]): void {
    this.runtimeCalls.push({ method, args })
  }

  listen(sink: EventSink): void {
    this.sink = sink
  }

  /** Pushes a backend event to the page. */
  emit(name: string, ...args: unknown[]): void {
    this.sink?.(name, args)
  }

  callsOf(method: OperationName): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args)
  }
}
