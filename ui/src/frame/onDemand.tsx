// Code that a window fetches when it first shows it: each view, page and
// dialog is its own script, so a window runs only what it shows.
import { Component, lazy, Suspense, useState, type ComponentType, type ReactNode } from 'react'
import { useT } from '../i18n'

/** A script of the interface that could not be fetched. */
export class MissingCode extends Error {
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause), { cause })
    this.name = 'MissingCode'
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
  const fetch = () =>
    (fetching ??= load().then(
      (component) => {
        fetched = component
        return { default: component }
      },
      (e: unknown) => {
        throw new MissingCode(e)
      },
    ))
  const Lazy = lazy(fetch)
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

function MissingCodeNotice({ error }: { error: MissingCode }) {
  const t = useT()
  return (
    <div data-testid="missing-code" role="alert" className="text-sm text-red-700">
      <p className="font-semibold">{t('errors.unknown')}</p>
      <p className="break-words font-mono text-xs">{error.message}</p>
    </div>
  )
}

/** Says which script could not be fetched; any other failure goes on up as before. */
class MissingCodeBoundary extends Component<{ children: ReactNode }, { caught: { error: unknown } | null }> {
  state: { caught: { error: unknown } | null } = { caught: null }

  static getDerivedStateFromError(error: unknown) {
    return { caught: { error } }
  }

  componentDidCatch(error: unknown) {
    if (error instanceof MissingCode) console.error('Failed to load part of the interface', error)
  }

  render() {
    if (this.state.caught === null) return this.props.children
    const { error } = this.state.caught
    if (error instanceof MissingCode) return <MissingCodeNotice error={error} />
    throw error
  }
}

/** Where on-demand components render: nothing while their script loads, the reason if it cannot. */
export function OnDemand({ children }: { children: ReactNode }) {
  return (
    <MissingCodeBoundary>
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
