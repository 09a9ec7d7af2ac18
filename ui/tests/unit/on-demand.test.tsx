import { act, cleanup, fireEvent, render, screen } from '@testing-library/react'
import { Component, type ReactNode } from 'react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { OnDemand, onDemand } from '../../src/frame/onDemand'
import { setLanguage } from '../../src/i18n'
import { fr } from '../../src/i18n/messages/fr'
import { updates } from '../../src/updates/controller'
import { BugReportDialog, ReleaseNotesDialog, TabPage, type TabPageProps } from '../../src/views/main/slots'

// The frame's pages and dialogs, each a script whose first fetch fails (as
// when the network drops for a moment) and whose next one works.
const fetches = vi.hoisted(() => new Map<string, number>())
vi.mock('../../src/frame/parts', async () => {
  const { onDemand } = await import('../../src/frame/onDemand')
  const failingOnce = (name: string) =>
    onDemand(() => {
      const n = (fetches.get(name) ?? 0) + 1
      fetches.set(name, n)
      return n === 1
        ? Promise.reject(new TypeError(`Failed to fetch dynamically imported module: /assets/${name}-x1.js`))
        : Promise.resolve(() => <div data-testid={name} />)
    })
  return {
    AboutPage: failingOnce('AboutPage'),
    HistoryPage: failingOnce('HistoryPage'),
    InstructionsPage: failingOnce('InstructionsPage'),
    SettingsPage: failingOnce('SettingsPage'),
    TranscribePage: failingOnce('TranscribePage'),
    TriggersPage: failingOnce('TriggersPage'),
    SetupAssistantView: failingOnce('SetupAssistantView'),
    BugReportDialogView: failingOnce('BugReportDialogView'),
    ReleaseNotesDialogView: failingOnce('ReleaseNotesDialogView'),
  }
})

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

describe('a part whose script could not be fetched', () => {
  const tabProps = (tab: TabPageProps['tab']): TabPageProps => ({
    tab,
    file: null,
    speechmike: null,
    onOpenAssistant: () => {},
    onOpenTranscribe: () => {},
    onOpenBugReport: () => {},
  })
  // As the main view shows its tabs: one place per tab, made anew when the tab changes.
  const tabs = (tab: TabPageProps['tab']) => <TabPage key={tab} {...tabProps(tab)} />

  it.each([
    { name: 'HistoryPage', tab: 'history', ahead: false },
    { name: 'SettingsPage', tab: 'settings', ahead: true },
  ] as const)(
    '$name is fetched again when its tab opens again, and then shows (fetched ahead: $ahead)',
    async ({ name, tab, ahead }) => {
      setLanguage('fr')
      vi.spyOn(console, 'error').mockImplementation(() => {})
      if (ahead) await (await import('../../src/frame/parts'))[name].preload()
      const view = render(tabs(tab))
      expect((await screen.findByTestId('missing-code')).textContent).toContain(`/assets/${name}-x1.js`)
      view.rerender(tabs('about'))
      view.rerender(tabs(tab))
      await screen.findByTestId(name)
      expect(screen.queryByTestId('missing-code')).toBeNull()
      expect(fetches.get(name)).toBe(2)
    },
  )

  it('as a dialog, closes by its button or Escape, and shows when opened again', async () => {
    setLanguage('fr')
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const onClose = vi.fn()
    const dialog = () => <BugReportDialog selectedIds={[1]} onClose={onClose} />
    const view = render(dialog())
    const notice = await screen.findByTestId('missing-code')
    expect(screen.getByRole('dialog').contains(notice)).toBe(true)
    fireEvent.click(screen.getByRole('button', { name: fr['updates.modal.close'] }))
    expect(onClose).toHaveBeenCalledTimes(1)
    fireEvent.keyDown(document, { key: 'Escape' })
    expect(onClose).toHaveBeenCalledTimes(2)
    // The main view unmounts a closed dialog and mounts it anew on the next opening.
    view.unmount()
    render(dialog())
    await screen.findByTestId('BugReportDialogView')
    expect(screen.queryByTestId('missing-code')).toBeNull()
  })

  it('as the release notes, kept mounted while closed, closes and shows when opened again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    act(() => updates.openDialog('history'))
    render(<ReleaseNotesDialog />)
    await screen.findByTestId('missing-code')
    fireEvent.click(screen.getByTestId('missing-code-close'))
    expect(updates.state.dialog).toBeNull()
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(fetches.get('ReleaseNotesDialogView')).toBe(1)
    act(() => updates.openDialog('history'))
    await screen.findByTestId('ReleaseNotesDialogView')
    expect(screen.queryByTestId('missing-code')).toBeNull()
    expect(fetches.get('ReleaseNotesDialogView')).toBe(2)
    act(() => updates.closeDialog())
  })
})
