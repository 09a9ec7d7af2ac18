import { useEffect, useRef, type ReactNode } from 'react'

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE))
}

export interface ModalProps {
  open: boolean
  onClose: () => void
  /** Id of the element that names the dialog. */
  labelledBy?: string
  className?: string
  children: ReactNode
}

/**
 * A dialog over a dark backdrop. Escape or a press on the backdrop closes it;
 * it takes the focus (its first control) when it opens, keeps Tab and
 * Shift+Tab inside, and gives the focus back when it closes.
 */
export function Modal({ open, onClose, labelledBy, className = '', children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null)
  // The key handler reads the latest callback without re-subscribing.
  const close = useRef(onClose)
  useEffect(() => {
    close.current = onClose
  }, [onClose])

  useEffect(() => {
    if (!open) return
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null
    const root = box.current
    if (root) (focusables(root)[0] ?? root).focus()
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault()
        close.current()
        return
      }
      if (e.key !== 'Tab' || !box.current) return
      const items = focusables(box.current)
      if (items.length === 0) {
        e.preventDefault()
        box.current.focus()
        return
      }
      const first = items[0]
      const last = items[items.length - 1]
      const inside = box.current.contains(document.activeElement)
      if (e.shiftKey && (!inside || document.activeElement === first)) {
        e.preventDefault()
        last.focus()
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault()
        first.focus()
      }
    }
    document.addEventListener('keydown', onKey)
    return () => {
      document.removeEventListener('keydown', onKey)
      before?.focus()
    }
  }, [open])

  if (!open) return null
  return (
    <div
      data-testid="modal-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-ink/40 p-6"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) close.current()
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className={`max-h-full w-full max-w-2xl overflow-auto rounded-3xl border border-black/10 bg-fog p-6 shadow-2xl outline-none ${className}`}
      >
        {children}
      </div>
    </div>
  )
}
