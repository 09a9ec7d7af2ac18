import type { ReactNode } from 'react'
import { Button, type ButtonVariant } from './Button'
import { Chip, type ChipVariant } from './Chip'

export interface DialogHeaderProps {
  /** Id of the title, which names the dialog. */
  titleId: string
  pill: ReactNode
  pillVariant: ChipVariant
  title: ReactNode
  subtitle: ReactNode
  closeLabel: ReactNode
  onClose: () => void
  closeVariant?: ButtonVariant
  /** The larger title of a dialog that walks through steps. */
  large?: boolean
  /** Spacing and border where the dialog places its head. */
  className?: string
}

/** The head of a dialog: a pill, the title, a line under it, and the button that leaves it. */
export function DialogHeader({
  titleId,
  pill,
  pillVariant,
  title,
  subtitle,
  closeLabel,
  onClose,
  closeVariant = 'secondary',
  large = false,
  className = '',
}: DialogHeaderProps) {
  return (
    <header className={`flex items-start justify-between ${className}`}>
      <div className={large ? undefined : 'space-y-1'}>
        <Chip variant={pillVariant}>{pill}</Chip>
        <h2
          id={titleId}
          className={large ? 'mt-2 font-title text-2xl font-semibold' : 'font-title text-xl font-semibold'}
        >
          {title}
        </h2>
        <p className="text-sm text-slate">{subtitle}</p>
      </div>
      <Button variant={closeVariant} onClick={onClose}>
        {closeLabel}
      </Button>
    </header>
  )
}
