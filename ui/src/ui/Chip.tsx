import type { HTMLAttributes } from 'react'

export type ChipVariant = 'default' | 'success' | 'warning' | 'error' | 'info'

const VARIANTS: Record<ChipVariant, string> = {
  default: 'border-black/10 bg-white text-ink',
  success: 'border-teal/30 bg-teal/10 text-[#007a7a]',
  warning: 'border-amber-300 bg-amber-50 text-amber-800',
  error: 'border-red-200 bg-red-50 text-red-700',
  info: 'border-black/10 bg-black/5 text-slate',
}

export interface ChipProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: ChipVariant
}

/** A small upper-case pill. */
export function Chip({ variant = 'default', className = '', children, ...rest }: ChipProps) {
  return (
    <span
      {...rest}
      data-variant={variant}
      className={`inline-flex items-center gap-1.5 rounded-full border px-2.5 py-0.5 font-mono text-[11px] font-medium uppercase tracking-wider ${VARIANTS[variant]} ${className}`}
    >
      {children}
    </span>
  )
}
