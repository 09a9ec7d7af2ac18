// Rules the whole interface keeps: only the bridge touches the shell's
// object, commands are called and named only in its command module, and
// each window's first script holds only what that window shows
// at once; pages, dialogs and large libraries are fetched on demand.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative } from 'node:path'
import ts from 'typescript'
import { describe, expect, it } from 'vitest'
import { COMMAND_NAMES } from '../../src/bridge/commands'

const src = join(__dirname, '..', '..', 'src')

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? files(path) : [path]
  })
}

/** The module a specifier names: a source file relative to `src`, or `npm:<package>`. */
function resolveImport(from: string, specifier: string): string {
  if (!specifier.startsWith('.')) {
    const parts = specifier.split('/')
    return `npm:${specifier.startsWith('@') ? parts.slice(0, 2).join('/') : parts[0]}`
  }
  const base = join(dirname(join(src, from)), specifier)
  const found = ['', '.ts', '.tsx', '/index.ts', '/index.tsx']
    .map((ext) => base + ext)
    .find((p) => existsSync(p) && statSync(p).isFile())
  if (!found) throw new Error(`${from}: cannot resolve ${specifier}`)
  return relative(src, found)
}

/** What a module imports when it loads (type-only imports and `import()` left out). */
function staticImports(module: string): string[] {
  const file = ts.createSourceFile(module, readFileSync(join(src, module), 'utf8'), ts.ScriptTarget.Latest)
  return file.statements.flatMap((s) => {
    const typeOnly = ts.isImportDeclaration(s) ? s.importClause?.isTypeOnly : ts.isExportDeclaration(s) && s.isTypeOnly
    const from = (ts.isImportDeclaration(s) || ts.isExportDeclaration(s)) && !typeOnly ? s.moduleSpecifier : undefined
    return from && ts.isStringLiteral(from) ? [resolveImport(module, from.text)] : []
  })
}

/** Every module loaded with `entries`, before anything is fetched on demand. */
function loadedWith(...entries: string[]): Set<string> {
  const seen = new Set<string>()
  const next = [...entries]
  while (next.length > 0) {
    const module = next.pop()!
    if (seen.has(module)) continue
    seen.add(module)
    if (!module.startsWith('npm:') && !module.endsWith('.css')) next.push(...staticImports(module))
  }
  return seen
}

const matching = (modules: Set<string>, pattern: RegExp) => [...modules].filter((m) => pattern.test(m)).sort()

// Pages, dialogs and the libraries only some screens use.
const ON_DEMAND =
  /^(pages\/.*Page\.tsx|pages\/setup\/SetupAssistant\.tsx|pages\/instructions\/FeedbackDialog\.tsx|bugreport\/BugReportDialog\.tsx|updates\/UpdateViews\.tsx|markdown\/|npm:(marked|marked-footnote|dompurify|qrcode|@tanstack\/react-virtual))/

describe('interface sources', () => {
  const sources = files(src).filter((f) => /\.(ts|tsx)$/.test(f))

  it('touch the shell object only in the bridge', () => {
    const touching = sources.filter((f) => readFileSync(f, 'utf8').includes('__QUILLOVOX__'))
    expect(touching.map((f) => relative(src, f))).toEqual(['bridge/native.ts'])
  })

  it('start both windows without either view, and the badge without any main-window code', () => {
    const entry = loadedWith('main.tsx')
    expect(entry.has('App.tsx')).toBe(true)
    expect(matching(entry, /^views\//)).toEqual([])
    expect(matching(entry, ON_DEMAND)).toEqual([])

    const badge = loadedWith('main.tsx', 'views/BadgeView.tsx')
    expect(
      matching(badge, /^(views\/main|views\/MainView|frame\/tabs|updates\/|remote\/|pages\/|bugreport\/)/),
    ).toEqual([])
    expect(matching(badge, /^npm:(semver|marked|dompurify|qrcode|@tanstack)/)).toEqual([])
  })

  it('fetch pages, dialogs and their large libraries only when the main window shows them', () => {
    const frame = loadedWith('main.tsx', 'views/MainView.tsx')
    expect(matching(frame, ON_DEMAND)).toEqual([])
    // The settings page opens first; its QR code is drawn only on request.
    expect(loadedWith('pages/settings/SettingsPage.tsx').has('npm:qrcode')).toBe(false)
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

  it('load the bridge helpers on demand, as before', () => {
    const bridge = readFileSync(join(src, 'bridge', 'index.ts'), 'utf8')
    expect([...bridge.matchAll(/\bimport\(\s*['"]([^'"]+)['"]\s*\)/g)].map((m) => m[1])).toEqual([
      './app-version',
      './process-exit',
      './dialog',
    ])
  })
})
