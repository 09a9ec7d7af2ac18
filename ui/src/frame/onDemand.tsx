// Code that a window fetches when it first shows it: each view, page and
// dialog is its own script, so a window runs only what it shows.
import { Component, lazy, Suspense, useState, type ComponentType, type ReactNode } from 'react'
import { useT } from '../i18n'
import { Button } from '../ui/Button'
import { Modal } from '../ui/Modal'

/** A script of the interface that could not be fetched. */
export class MissingCode extends Error {
  /** Lets the next place that shows the part fetch it again. */
  readonly forget: () => void

  constructor(cause: unknown, forget: () => void = () => {}) {
    super(cause instanceof Error ? cause.message : String(cause), { cause })
    this.name = 'MissingCode'
    this.forget = forget
  }
}

/** A component whose script is fetched the first time it renders, or before through `preload`. */
export type OnDemandComponent<P extends object> = ComponentType<P> & {
  /** Fetches the script now; settles once it is fetched or has failed. */
  preload: () => Promise<void>
}

export function onDemand<P extends object>(load: () => Promise<ComponentType<P>>): OnDemandComponent<P> {
  let fetched: ComponentType<P> | null = null
  let fetching: Promise<{ default: ComponentType<P> }> | null = null
  const fetch = () => {
    if (fetching) return fetching
    const attempt: Promise<{ default: ComponentType<P> }> = load().then(
      (component) => {
        fetched = component
        return { default: component }
      },
      (e: unknown) => {
        // Once the failure has shown, it is not kept (a lazy component would
        // keep it for good): the next place that shows the part fetches again.
        throw new MissingCode(e, () => {
          if (fetching !== attempt) return
          fetching = null
          Lazy = lazy(fetch)
        })
      },
    )
    fetching = attempt
    return attempt
  }
  let Lazy = lazy(fetch)
  // A part already fetched renders in the same pass: no empty place is
  // committed first, so nothing waits for the reveal of a fallback. Each
  // place keeps the kind it was mounted with, so it never remounts.
  function Part(props: P) {
    const [Shown] = useState<ComponentType<P>>(() => fetched ?? Lazy)
    return <Shown {...props} />
  }
  return Object.assign(Part, {
    preload: () =>
      fetch().then(
        () => undefined,
        () => undefined,
      ),
  })
}

function MissingCodeNotice({ error, onClose }: { error: MissingCode; onClose?: () => void }) {
  const t = useT()
  const notice = (
    <div data-testid="missing-code" role="alert" className="text-sm text-red-700">
      <p className="font-semibold">{t('errors.unknown')}</p>
      <p className="break-words font-mono text-xs">{error.message}</p>
    </div>
  )
  if (!onClose) return notice
  // A dialog that could not be fetched still shows as a dialog, and leaves as one.
  return (
    <Modal open onClose={onClose}>
      <div className="space-y-4">
        {notice}
        <div className="flex justify-end">
          <Button variant="secondary" data-testid="missing-code-close" onClick={onClose}>
            {t('updates.modal.close')}
          </Button>
        </div>
      </div>
    </Modal>
  )
}

interface PlaceProps {
  children: ReactNode
  /** Given for a dialog: how it closes when its script could not be fetched. */
  onClose?: () => void
  /** A dialog kept mounted while closed shows nothing then, and tries again when it opens. */
  open?: boolean
}

interface PlaceState {
  caught: { error: unknown } | null
  open: boolean
}

/** Says which script could not be fetched; any other failure goes on up as before. */
class MissingCodeBoundary extends Component<PlaceProps, PlaceState> {
  state: PlaceState = { caught: null, open: this.props.open ?? true }

  static getDerivedStateFromError(error: unknown) {
    return { caught: { error } }
  }

  static getDerivedStateFromProps(props: PlaceProps, state: PlaceState): Partial<PlaceState> | null {
    const open = props.open ?? true
    if (open === state.open) return null
    return open ? { open, caught: null } : { open }
  }

  componentDidCatch(error: unknown) {
    if (!(error instanceof MissingCode)) return
    console.error('Failed to load part of the interface', error)
    error.forget()
  }

  render() {
    if (this.state.caught === null) return this.props.children
    const { error } = this.state.caught
    if (!(error instanceof MissingCode)) throw error
    return this.state.open ? <MissingCodeNotice error={error} onClose={this.props.onClose} /> : null
  }
}

/**
 * Where on-demand components render: nothing while their script loads, the
 * reason if it cannot. A place shown again (a tab opened again, a dialog
 * opened again) fetches the script again.
 */
export function OnDemand({ children, onClose, open }: PlaceProps) {
  return (
    <MissingCodeBoundary onClose={onClose} open={open}>
      <Suspense fallback={null}>{children}</Suspense>
    </MissingCodeBoundary>
  )
}

/** True from the first time `when` is true: a part fetched on first use then stays as it was. */
export function useOnceTrue(when: boolean): boolean {
  const [seen, setSeen] = useState(when)
  if (when && !seen) setSeen(true)
  return seen || when
}
