// Rules the whole interface keeps: only the bridge touches the shell's
// object, and the bridge's three on-demand modules are the only split.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, expect, it } from 'vitest'

const src = join(__dirname, '..', '..', 'src')

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? files(path) : [path]
  })
}

describe('interface sources', () => {
  const sources = files(src).filter((f) => /\.(ts|tsx)$/.test(f))

  it('touch the shell object only in the bridge', () => {
    const touching = sources.filter((f) => readFileSync(f, 'utf8').includes('__QUILLOVOX__'))
    expect(touching.map((f) => relative(src, f))).toEqual(['bridge/native.ts'])
  })

  it('load exactly three modules on demand, all from the bridge', () => {
    const imports = sources.flatMap((f) =>
      [...readFileSync(f, 'utf8').matchAll(/\bimport\(\s*['"]([^'"]+)['"]\s*\)/g)].map(
        (m) => `${relative(src, f)} -> ${m[1]}`,
      ),
    )
    expect(imports).toEqual([
      'bridge/index.ts -> ./app-version',
      'bridge/index.ts -> ./process-exit',
      'bridge/index.ts -> ./dialog',
    ])
  })
})
