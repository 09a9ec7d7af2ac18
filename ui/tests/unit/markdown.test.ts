// The one Markdown renderer: hostile notes leave nothing active, the common
// extensions render.
import { describe, expect, it } from 'vitest'
import { renderMarkdown, renderOwned, splitTag } from '../../src/markdown/render'

function dom(markdown: string, tags = false) {
  const box = document.createElement('div')
  box.innerHTML = renderMarkdown(markdown, {
    prefix: 'n1-',
    ...(tags ? { tags: (t) => t.toUpperCase() } : {}),
  })
  return box
}

const ACTIVE = 'script, style, iframe, object, embed, form, img, svg, math, meta, base, link'

describe('the sanitiser', () => {
  it.each([
    ['script', '<script>window.__pwned = 1</script>hi'],
    ['img onerror', '<img src=x onerror="window.__pwned=1">'],
    ['javascript link', '[a](javascript:alert(1))'],
    ['JaVaScRiPt link in markup', '<a href="JaVaScRiPt:alert(1)">x</a>'],
    ['entity-encoded javascript', '<a href="jav&#x09;ascript:alert(1)">x</a>'],
    ['data link', '[a](data:text/html;base64,PHNjcmlwdD4=)'],
    ['iframe', '<iframe src="https://evil.invalid"></iframe>'],
    ['form', '<form action="https://evil.invalid"><input type="text" name="q"><button>go</button></form>'],
    ['svg onload', '<svg onload="window.__pwned=1"><circle r="1"/></svg>'],
    ['style element', '<style>body{display:none}</style>text'],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=https://evil.invalid">'],
    ['base', '<base href="https://evil.invalid/">'],
    ['style attribute', '<p style="position:fixed;inset:0">cover</p>'],
    ['event handler on allowed tag', '<p onclick="x()">p</p>'],
    ['anchor to the page', '[x](#root)'],
  ])('%s leaves nothing active', (_name, markdown) => {
    const box = dom(markdown)
    expect(box.querySelector(ACTIVE)).toBeNull()
    for (const el of Array.from(box.querySelectorAll('*'))) {
      for (const attr of Array.from(el.attributes)) {
        expect(attr.name).not.toMatch(/^on|^style$/)
        if (attr.name === 'href') expect(attr.value).toMatch(/^(https?:|mailto:|#n1-)/i)
      }
    }
    expect(box.querySelector('input:not([type="checkbox"])')).toBeNull()
  })

  it('renders tables, task lists, strikethrough, autolinks and footnotes; headings two levels down', () => {
    const box = dom(
      [
        '# Title',
        '',
        '| a | b |',
        '|:--|--:|',
        '| 1 | 2 |',
        '',
        '- [x] done',
        '- [ ] todo',
        '',
        '~~old~~ see https://example.org and mail@example.org',
        '',
        'Note[^1].',
        '',
        '[^1]: The footnote.',
      ].join('\n'),
    )
    expect(box.querySelector('h3')?.textContent).toBe('Title')
    expect(box.querySelector('h1')).toBeNull()
    expect(box.querySelector('td')?.getAttribute('align')).toBe('left')
    const boxes = box.querySelectorAll('input[type="checkbox"]')
    expect(boxes).toHaveLength(2)
    boxes.forEach((b) => expect(b.hasAttribute('disabled')).toBe(true))
    expect(box.querySelector('del')?.textContent).toBe('old')
    const link = box.querySelector('a[href="https://example.org"]')
    expect(link?.getAttribute('target')).toBe('_blank')
    expect(link?.getAttribute('rel')).toBe('noopener noreferrer')
    const ref = box.querySelector('sup a')
    expect(ref?.getAttribute('href')).toMatch(/^#n1-fn-/)
    expect(box.querySelector(ref!.getAttribute('href')!)?.textContent).toContain('The footnote.')
  })

  it('turns a leading tag word of a list item into a chip, reports keep the word', () => {
    const note = dom('- fix : crash on start\n- Nouveauté - QR code\n- other: text', true)
    const items = Array.from(note.querySelectorAll('li'))
    expect(items[0].querySelector('.qv-tag-fix')?.textContent).toBe('FIX')
    expect(items[0].textContent).toBe('FIXcrash on start')
    expect(items[1].querySelector('.qv-tag-new')).not.toBeNull()
    expect(items[2].querySelector('.qv-tag')).toBeNull()
    expect(dom('- fix: crash').querySelector('.qv-tag')).toBeNull()
  })
})

describe('kept renderings', () => {
  const ids = (html: string) => [...html.matchAll(/id="([^"]+)"/g)].map((m) => m[1])
  const noted = 'See[^1] <img src=x onerror="window.__pwned=1">\n\n[^1]: The footnote.'

  it('serve an owner its sanitised HTML again, and never share footnote ids between owners', () => {
    const first = renderOwned('app:1', noted)
    expect(renderOwned('app:1', noted)).toBe(first)
    expect(first).not.toMatch(/<img|onerror/)
    const other = renderOwned('app:2', noted)
    expect(ids(first).length).toBeGreaterThan(0)
    expect(ids(first).filter((id) => ids(other).includes(id))).toEqual([])
    // A new text of the same owner is rendered anew.
    expect(renderOwned('app:1', `${noted}\n\nmore`)).toContain('more')
  })

  it('follow the chip labels of the language shown', () => {
    const note = '- fix: crash'
    expect(renderOwned('app:3', note, { tags: () => 'CORRECTIF' })).toContain('CORRECTIF')
    expect(renderOwned('app:3', note, { tags: () => 'FIX' })).toContain('FIX')
    expect(renderOwned('app:3', note)).not.toContain('qv-tag')
  })
})

describe('tag words', () => {
  it.each([
    ['new: a', 'new', 'a'],
    ['ADDED - a', 'new', 'a'],
    ['nouveau: a', 'new', 'a'],
    ['Nouveauté: a', 'new', 'a'],
    ['fixed: a', 'fix', 'a'],
    ['Correctif - a', 'fix', 'a'],
    ['correction: a', 'fix', 'a'],
    ['security: a', 'security', 'a'],
    ['Sécurité : a', 'security', 'a'],
    ['perf: a', 'performance', 'a'],
    ['Performance - a', 'performance', 'a'],
  ])('%s', (text, tag, rest) => {
    expect(splitTag(text)).toEqual({ tag, rest })
  })
  it.each(['fixes: a', 'fix a', 'a fix: b', ''])('%s has no tag', (text) => expect(splitTag(text)).toBeNull())
})
