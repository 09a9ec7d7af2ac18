import { useMemo } from 'react'
import { useT } from '../i18n'
import { renderMarkdown, renderOwned, type TagKind } from './render'

const TAG_KEYS = {
  new: 'updates.tag.new',
  fix: 'updates.tag.fix',
  security: 'updates.tag.security',
  performance: 'updates.tag.performance',
} as const

// Tailwind's reset removes list markers, table borders and heading sizes; the
// rendered note gets them back here.
const STYLE = [
  'text-sm leading-relaxed text-slate',
  '[&_p]:my-2 [&_h3]:mt-3 [&_h3]:font-semibold [&_h4]:mt-3 [&_h4]:font-semibold [&_h5]:font-semibold [&_h6]:font-semibold',
  '[&_ul]:my-2 [&_ul]:list-disc [&_ul]:pl-5 [&_ol]:my-2 [&_ol]:list-decimal [&_ol]:pl-5',
  '[&_table]:my-2 [&_table]:border-collapse [&_td]:border [&_td]:border-black/10 [&_td]:px-2 [&_th]:border [&_th]:border-black/10 [&_th]:px-2',
  '[&_code]:rounded [&_code]:bg-black/5 [&_code]:px-1 [&_code]:font-mono [&_pre]:overflow-auto [&_pre]:rounded-lg [&_pre]:bg-black/5 [&_pre]:p-2',
  '[&_blockquote]:border-l-4 [&_blockquote]:border-black/10 [&_blockquote]:pl-3 [&_a]:text-teal [&_a]:underline [&_hr]:my-3',
  '[&_.sr-only]:sr-only [&_.footnotes]:mt-3 [&_.footnotes]:text-xs',
  '[&_.qv-tag]:mr-1.5 [&_.qv-tag]:rounded-full [&_.qv-tag]:px-2 [&_.qv-tag]:py-0.5 [&_.qv-tag]:text-[11px] [&_.qv-tag]:font-medium [&_.qv-tag]:uppercase',
  '[&_.qv-tag-new]:bg-teal/15 [&_.qv-tag-new]:text-[#007a7a] [&_.qv-tag-fix]:bg-amber-100 [&_.qv-tag-fix]:text-amber-800',
  '[&_.qv-tag-security]:bg-red-100 [&_.qv-tag-security]:text-red-700 [&_.qv-tag-performance]:bg-black/10 [&_.qv-tag-performance]:text-slate',
].join(' ')

/** A Markdown text, sanitised; release notes show their tag words as chips.
 * With an `owner` (unique among the texts on screen) the HTML is kept for the
 * next time the same text is shown. */
export function MarkdownView({
  text,
  tags = false,
  owner,
  testId,
}: {
  text: string
  tags?: boolean
  owner?: string
  testId?: string
}) {
  const t = useT()
  const html = useMemo(() => {
    const options = tags ? { tags: (tag: TagKind) => t(TAG_KEYS[tag]) } : {}
    return owner === undefined ? renderMarkdown(text, options) : renderOwned(owner, text, options)
  }, [text, tags, owner, t])
  return <div data-testid={testId} className={STYLE} dangerouslySetInnerHTML={{ __html: html }} />
}
