// @vitest-environment node
// The call stubs against the backend's catalogue, as printed by `brenvoapp --list-operations` into the
// file named by BRENVO_OPERATIONS_FILE (ctest's page_operations test does that; without it this skips).
// Strict both ways: every backend operation has a stub and every stub is a backend operation.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { OPERATION_NAMES } from '@shared/bridge'

const file = process.env.BRENVO_OPERATIONS_FILE

describe.skipIf(!file)('stubs against the backend catalogue', () => {
  const listed = readFileSync(file ?? '/dev/null', 'utf8')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => /^[A-Z][A-Za-z0-9]*$/.test(l))
  const backend = new Set(listed)
  const stubs = new Set<string>(OPERATION_NAMES)

  it('the backend lists operations', () => {
    expect(listed.length).toBeGreaterThan(0)
  })

  it('every backend operation has a generated stub', () => {
    expect(listed.filter((n) => !stubs.has(n))).toEqual([])
  })

  it('every generated stub is a backend operation', () => {
    expect(OPERATION_NAMES.filter((n) => !backend.has(n))).toEqual([])
  })
})
