import type { HTMLAttributes } from 'react'

export interface PanelProps extends HTMLAttributes<HTMLElement> {
  /** The same card, lighter. */
  muted?: boolean
}

/** A rounded white card with a light border. Cards lie on the plain page
 * colour, so a backdrop blur would change no pixel and cost every frame. */
export function Panel({ muted = false, className = '', children, ...rest }: PanelProps) {
  return (
    <section
      {...rest}
      className={`rounded-2xl border ${
        muted ? 'border-black/5 bg-white/50' : 'border-black/10 bg-white/85 shadow-sm'
      } ${className}`}
    >
      {children}
    </section>
  )
}
