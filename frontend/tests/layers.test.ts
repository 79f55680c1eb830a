// @vitest-environment node
// The page's layering: bound operations are called from composables only (and the bridge itself);
// pages, components, layouts and utilities go through a composable.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const roots = ['../src', '../../frontend-shared'].map((r) => fileURLToPath(new URL(r, import.meta.url)))
const allowed = /(^|\/)(composables|bridge|testing)\//
const operationNames = new Set(['core', 'SharedApp', 'callOperation'])

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return name === 'node_modules' ? [] : sources(path)
    return /\.(ts|vue)$/.test(name) ? [path] : []
  })
}

/** The names a file imports from a bridge module that call operations. */
function operationImports(text: string): string[] {
  const found: string[] = []
  for (const m of text.matchAll(/import\s*\{([^}]*)\}\s*from\s*['"]([^'"]+)['"]/g)) {
    if (!/(^|\/)bridge(\/(index|core|operations))?$/.test(m[2] ?? '')) continue
    for (const part of (m[1] ?? '').split(',')) {
      const name = part.trim().replace(/^type\s+/, '').split(/\s+as\s+/)[0] ?? ''
      if (operationNames.has(name)) found.push(name)
    }
  }
  return found
}

describe('layers', () => {
  it('the detector sees the import forms in use', () => {
    expect(operationImports(`import { BrowserOpenURL, core, errorText } from '@shared/bridge'`)).toEqual(['core'])
    expect(operationImports(`import {\n  SharedApp as app,\n} from '../bridge'`)).toEqual(['SharedApp'])
    expect(operationImports(`import { callOperation } from './bridge/core'`)).toEqual(['callOperation'])
    expect(operationImports(`import { core } from '@/utils/core'`)).toEqual([])
  })

  it('only composables and the bridge call bound operations', () => {
    const offenders: string[] = []
    for (const root of roots) {
      for (const file of sources(root)) {
        const rel = relative(root, file)
        if (allowed.test(rel)) continue
        if (operationImports(readFileSync(file, 'utf8')).length > 0) offenders.push(rel)
      }
    }
    expect(offenders).toEqual([])
  })
})
