// @vitest-environment node
// The call stubs against the backend's catalogue, as printed by `brenvoapp --list-operations` into the
// file named by BRENVO_OPERATIONS_FILE (ctest's page_operations test does that; without it this skips).
//
// Strictness switch: BRENVO_OPERATIONS_STRICT=1 (CMake: -DBRENVO_PAGE_STRICT_OPERATIONS=ON) also fails on
// stubs that the backend does not list yet; otherwise those are printed as a note. Turn it on once
// the backend's catalogue is complete.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { OPERATION_NAMES } from '@shared/bridge'

const file = process.env.BRENVO_OPERATIONS_FILE
const strict = process.env.BRENVO_OPERATIONS_STRICT === '1'

describe.skipIf(!file)('stubs against the backend catalogue', () => {
  const listed = readFileSync(file ?? '/dev/null', 'utf8')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => /^[A-Z][A-Za-z0-9]*$/.test(l))
  const stubs = new Set<string>(OPERATION_NAMES)

  it('the backend lists operations', () => {
    expect(listed.length).toBeGreaterThan(0)
  })

  it('every backend operation has a stub', () => {
    expect(listed.filter((n) => !stubs.has(n))).toEqual([])
  })

  it(`every stub is a backend operation${strict ? '' : ' (note only until the backend is complete)'}`, () => {
    const backend = new Set(listed)
    const missing = OPERATION_NAMES.filter((n) => !backend.has(n))
    if (strict) expect(missing).toEqual([])
    else if (missing.length > 0)
      console.warn(`note: ${missing.length} stubs have no backend operation yet: ${missing.join(' ')}`)
  })
})
