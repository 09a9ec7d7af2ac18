// The one Markdown renderer of the interface (release notes, service notes,
// generated reports): GitHub-flavoured Markdown with footnotes, then an
// allow-list sanitiser. Nothing of the text can run script, load a resource
// or restyle the page; links leave only for the web and e-mail.
import DOMPurify from 'dompurify'
import { Marked } from 'marked'
import markedFootnote from 'marked-footnote'
import { fold } from '../errors'

const TAGS = [
  'p',
  'h3',
  'h4',
  'h5',
  'h6',
  'ul',
  'ol',
  'li',
  'input',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'pre',
  'code',
  'blockquote',
  'del',
  'em',
  'strong',
  'sup',
  'section',
  'hr',
  'br',
  'a',
]
const ATTRS = ['href', 'align', 'type', 'checked', 'disabled', 'id', 'class', 'start']
const KEPT_CLASSES = new Set(['sr-only', 'footnotes'])

// The prefix of the note being sanitised; hooks run synchronously inside one call.
let anchorPrefix = ''

const purifier = typeof window === 'undefined' ? null : DOMPurify(window)
purifier?.addHook('afterSanitizeAttributes', (node) => {
  const el = node as Element
  if (typeof el.getAttribute !== 'function') return
  const id = el.getAttribute('id')
  // Ids only from the footnotes of this note: nothing can shadow the page's own.
  if (id !== null && !id.startsWith(anchorPrefix)) el.removeAttribute('id')
  const cls = el.getAttribute('class')
  if (cls !== null) {
    const kept = cls.split(/\s+/).filter((c) => KEPT_CLASSES.has(c))
    if (kept.length > 0) el.setAttribute('class', kept.join(' '))
    else el.removeAttribute('class')
  }
  if (el.tagName === 'INPUT') {
    if ((el.getAttribute('type') ?? '').toLowerCase() !== 'checkbox') el.remove()
    else el.setAttribute('disabled', '')
    return
  }
  if (el.tagName !== 'A') return
  const href = el.getAttribute('href')
  if (href === null) return
  const trimmed = href.trim()
  if (trimmed.startsWith('#')) {
    if (!trimmed.startsWith(`#${anchorPrefix}`)) el.removeAttribute('href')
    return
  }
  if (/^(https?:|mailto:)/i.test(trimmed)) {
    el.setAttribute('target', '_blank')
    el.setAttribute('rel', 'noopener noreferrer')
    return
  }
  el.removeAttribute('href')
})

function toHtml(markdown: string, prefix: string): string {
  const marked = new Marked({ gfm: true, async: false })
  marked.use(markedFootnote({ prefixId: `${prefix}fn-` }))
  // Headings sit two levels lower than written, under the note's own title.
  marked.use({
    renderer: {
      heading({ tokens, depth }) {
        const level = Math.min(6, depth + 2)
        return `<h${level}>${this.parser.parseInline(tokens)}</h${level}>\n`
      },
    },
  })
  return marked.parse(markdown) as string
}

let counter = 0
/** A prefix unique to one rendered note, so in-note anchors never cross notes. */
export function notePrefix(): string {
  counter += 1
  return `qvn${counter}-`
}

export type TagKind = 'new' | 'fix' | 'security' | 'performance'
const TAG_KINDS: TagKind[] = ['new', 'fix', 'security', 'performance']

const TAG_WORDS: Record<string, TagKind> = {
  new: 'new',
  added: 'new',
  nouveau: 'new',
  nouveaute: 'new',
  fix: 'fix',
  fixed: 'fix',
  correctif: 'fix',
  correction: 'fix',
  security: 'security',
  securite: 'security',
  perf: 'performance',
  performance: 'performance',
}

/** The tag word at the start of a list item's text ("fix: …", " Nouveauté - …"), and the rest. */
export function splitTag(text: string): { tag: TagKind; rest: string } | null {
  const m = /^\s*([\p{L}]+)\s*[:-]\s*/u.exec(text)
  if (!m) return null
  const tag = TAG_WORDS[fold(m[1])]
  return tag ? { tag, rest: text.slice(m[0].length) } : null
}

function firstText(node: Node): Text | null {
  const walker = node.ownerDocument!.createTreeWalker(node, NodeFilter.SHOW_TEXT)
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if ((n.textContent ?? '').trim() !== '') return n as Text
  }
  return null
}

export interface RenderOptions {
  /** Release notes show tag words of list items as chips; reports do not. */
  tags?: (tag: TagKind) => string
  prefix?: string
}

/** Safe HTML of a Markdown text. */
export function renderMarkdown(markdown: string, options: RenderOptions = {}): string {
  if (!purifier) return ''
  const prefix = options.prefix ?? notePrefix()
  anchorPrefix = prefix
  let root: HTMLElement
  try {
    root = purifier.sanitize(toHtml(markdown, prefix), {
      ALLOWED_TAGS: TAGS,
      ALLOWED_ATTR: ATTRS,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      RETURN_DOM: true,
    }) as HTMLElement
  } finally {
    anchorPrefix = ''
  }
  if (options.tags) {
    for (const li of Array.from(root.querySelectorAll('li'))) {
      const text = firstText(li)
      const split = text ? splitTag(text.textContent ?? '') : null
      if (!text || !split) continue
      text.textContent = split.rest
      const chip = root.ownerDocument.createElement('span')
      chip.className = `qv-tag qv-tag-${split.tag}`
      chip.textContent = options.tags(split.tag)
      text.parentNode!.insertBefore(chip, text)
    }
  }
  return root.innerHTML
}

// Rendered texts of named owners (a release note, a history row), most recently
// used last. An entry keeps the prefix it was rendered with: a note shown again
// after a filter change reuses its sanitised HTML, and its anchors still point
// inside it.
const CACHE_CHARS = 8_000_000
const rendered = new Map<string, string>()
let renderedChars = 0

/** renderMarkdown for the text of one owner, kept while the owner, the text and
 * the chip labels stay the same. Owners shown at the same time must differ. */
export function renderOwned(owner: string, markdown: string, options: Omit<RenderOptions, 'prefix'> = {}): string {
  if (!purifier) return ''
  const labels = options.tags ? TAG_KINDS.map(options.tags).join('\u0001') : ''
  const key = `${owner}\u0000${labels}\u0000${markdown}`
  const hit = rendered.get(key)
  if (hit !== undefined) {
    rendered.delete(key)
    rendered.set(key, hit)
    return hit
  }
  const html = renderMarkdown(markdown, options)
  rendered.set(key, html)
  renderedChars += key.length + html.length
  for (const [oldKey, oldHtml] of rendered) {
    if (renderedChars <= CACHE_CHARS || oldKey === key) break
    rendered.delete(oldKey)
    renderedChars -= oldKey.length + oldHtml.length
  }
  return html
}
