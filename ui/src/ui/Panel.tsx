import type { HTMLAttributes } from 'react'

export interface PanelProps extends HTMLAttributes<HTMLElement> {
  /** The same card, lighter. */
  muted?: boolean
}

/** A rounded white card with a light border and blur. */
export function Panel({ muted = false, className = '', children, ...rest }: PanelProps) {
  return (
    <section
      {...rest}
      className={`rounded-2xl border backdrop-blur ${
        muted ? 'border-black/5 bg-white/50' : 'border-black/10 bg-white/85 shadow-sm'
      } ${className}`}
    >
      {children}
    </section>
  )
}
