// Small form pieces the pages share.
import type { InputHTMLAttributes, ReactNode, SelectHTMLAttributes } from 'react'

export const INPUT_CLASS =
  'w-full rounded-xl border border-black/15 bg-white px-3 py-2 text-sm text-ink outline-none transition focus:border-teal focus:ring-2 focus:ring-teal/20 disabled:opacity-50'

export function Field({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="block space-y-1.5">
      <span className="block font-mono text-[11px] uppercase tracking-wider text-slate">{label}</span>
      {children}
      {hint !== undefined && hint !== null && <span className="block text-xs text-slate/80">{hint}</span>}
    </label>
  )
}

export function TextInput({ className = '', ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input {...rest} className={`${INPUT_CLASS} ${className}`} />
}

export function Select({ className = '', children, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <select {...rest} className={`${INPUT_CLASS} ${className}`}>
      {children}
    </select>
  )
}

export function Checkbox({
  label,
  hint,
  ...rest
}: InputHTMLAttributes<HTMLInputElement> & { label: ReactNode; hint?: ReactNode }) {
  return (
    <label className="flex items-start gap-3 text-sm">
      <input type="checkbox" {...rest} className="mt-0.5 h-4 w-4 accent-teal" />
      <span>
        <span className="block font-medium">{label}</span>
        {hint && <span className="block text-xs text-slate/80">{hint}</span>}
      </span>
    </label>
  )
}

export function SectionTitle({
  title,
  subtitle,
  aside,
}: {
  title: ReactNode
  subtitle?: ReactNode
  aside?: ReactNode
}) {
  return (
    <div className="mb-4 flex items-start justify-between gap-4">
      <div>
        <h3 className="font-title text-lg font-semibold">{title}</h3>
        {subtitle && <p className="text-sm text-slate">{subtitle}</p>}
      </div>
      {aside && <div className="flex shrink-0 items-center gap-2">{aside}</div>}
    </div>
  )
}

export function ErrorText({ children, testId }: { children: ReactNode; testId?: string }) {
  if (!children) return null
  return (
    <p data-testid={testId} role="alert" className="mt-3 text-sm text-red-700">
      {children}
    </p>
  )
}

export function PageTitle({ title, subtitle, aside }: { title: ReactNode; subtitle?: ReactNode; aside?: ReactNode }) {
  return (
    <div className="flex flex-wrap items-end justify-between gap-4">
      <div>
        <h2 className="font-title text-2xl font-semibold tracking-tight">{title}</h2>
        {subtitle && <p className="text-sm text-slate">{subtitle}</p>}
      </div>
      {aside && <div className="flex flex-wrap items-center gap-2">{aside}</div>}
    </div>
  )
}

/** The error's own text, else the fallback. */
export function errorText(error: unknown, fallback: string): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : ''
  return text.trim() !== '' ? text : fallback
}
