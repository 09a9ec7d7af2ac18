// Rules the whole interface keeps: only the bridge touches the shell's
// object, commands are called and named only in its command module, and the
// bridge's three on-demand modules are the only split.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, expect, it } from 'vitest'
import { COMMAND_NAMES } from '../../src/bridge/commands'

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

  it('call and name commands only in the command module', () => {
    const commands = new Set<string>(COMMAND_NAMES)
    const outside = sources.filter((f) => !relative(src, f).startsWith('bridge/'))
    const calling = outside.filter((f) => /\binvoke\s*[(<]/.test(readFileSync(f, 'utf8')))
    expect(calling.map((f) => relative(src, f))).toEqual([])
    const named = outside.flatMap((f) =>
      [...readFileSync(f, 'utf8').matchAll(/['"]([a-z0-9_]+)['"]/g)]
        .filter((m) => commands.has(m[1]))
        .map((m) => `${relative(src, f)}: ${m[1]}`),
    )
    expect(named).toEqual([])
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
