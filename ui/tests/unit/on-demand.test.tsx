import { cleanup, render, screen } from '@testing-library/react'
import { Component, type ReactNode } from 'react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { OnDemand, onDemand } from '../../src/frame/onDemand'
import { setLanguage } from '../../src/i18n'
import { fr } from '../../src/i18n/messages/fr'

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
})

/** Keeps what reached it, as the page's root would. */
class Outer extends Component<{ children: ReactNode; onError: (e: unknown) => void }, { failed: boolean }> {
  state = { failed: false }
  static getDerivedStateFromError() {
    return { failed: true }
  }
  componentDidCatch(error: unknown) {
    this.props.onError(error)
  }
  render() {
    return this.state.failed ? <p data-testid="outer-failed" /> : this.props.children
  }
}

describe('parts fetched on demand', () => {
  it('render once fetched, and say which part is missing when its script cannot be fetched', async () => {
    setLanguage('fr')
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const Shown = onDemand(() => Promise.resolve(({ text }: { text: string }) => <p data-testid="shown">{text}</p>))
    const Missing = onDemand<{ text: string }>(() =>
      Promise.reject(new TypeError('Failed to fetch dynamically imported module: /assets/HistoryPage-x1.js')),
    )
    const outer = vi.fn()
    render(
      <Outer onError={outer}>
        <OnDemand>
          <Shown text="here" />
        </OnDemand>
        <OnDemand>
          <Missing text="never" />
        </OnDemand>
      </Outer>,
    )
    expect((await screen.findByTestId('shown')).textContent).toBe('here')
    const notice = await screen.findByTestId('missing-code')
    expect(notice.getAttribute('role')).toBe('alert')
    expect(notice.textContent).toContain(fr['errors.unknown'])
    expect(notice.textContent).toContain('/assets/HistoryPage-x1.js')
    expect(screen.queryByText('never')).toBeNull()
    expect(errors.mock.calls.some((c) => c[0] === 'Failed to load part of the interface')).toBe(true)
    expect(outer).not.toHaveBeenCalled()
  })

  it('let any other failure of a part go on up as before', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const Broken = onDemand(() =>
      Promise.resolve(() => {
        throw new Error('broken page')
      }),
    )
    const outer = vi.fn()
    render(
      <Outer onError={outer}>
        <OnDemand>
          <Broken />
        </OnDemand>
      </Outer>,
    )
    await screen.findByTestId('outer-failed')
    expect(outer).toHaveBeenCalledWith(expect.objectContaining({ message: 'broken page' }))
    expect(screen.queryByTestId('missing-code')).toBeNull()
  })

  it('render a part fetched ahead in the first pass', async () => {
    const load = vi.fn(() => Promise.resolve(({ text }: { text: string }) => <p data-testid="ahead">{text}</p>))
    const Ahead = onDemand(load)
    await Ahead.preload()
    render(
      <OnDemand>
        <Ahead text="at once" />
      </OnDemand>,
    )
    // No fallback committed first: the part is there when the render returns.
    expect(screen.getByTestId('ahead').textContent).toBe('at once')
    expect(load).toHaveBeenCalledTimes(1)
  })
})
