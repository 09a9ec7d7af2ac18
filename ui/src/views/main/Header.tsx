import { Button } from '../../ui/Button'
import { Chip, type ChipVariant } from '../../ui/Chip'
import type { MessageKey, Translate } from '../../i18n'
import type { RecordingStatus } from '../../frame/status'
import type { ServiceState } from '../../frame/useServiceCheck'

const RECORDING: Record<RecordingStatus, { key: MessageKey; variant: ChipVariant }> = {
  idle: { key: 'status.idle', variant: 'info' },
  recording: { key: 'status.recording', variant: 'error' },
  processing: { key: 'status.processing', variant: 'success' },
  error: { key: 'status.error', variant: 'error' },
}

type Tone = 'grey' | 'amber' | 'teal' | 'red'

const SERVICE: Record<ServiceState, { key: MessageKey; tone: Tone }> = {
  unknown: { key: 'controlPanel.backend.unknown', tone: 'grey' },
  missing: { key: 'controlPanel.backend.missing', tone: 'amber' },
  checking: { key: 'controlPanel.backend.checking', tone: 'grey' },
  ok: { key: 'controlPanel.backend.connected', tone: 'teal' },
  error: { key: 'controlPanel.backend.disconnected', tone: 'red' },
}

const TONES: Record<Tone, { dot: string; text: string }> = {
  grey: { dot: 'bg-slate/40', text: 'text-slate/70' },
  amber: { dot: 'bg-amber-500', text: 'text-amber-700' },
  teal: { dot: 'bg-teal', text: 'text-[#007a7a]' },
  red: { dot: 'bg-red-500', text: 'text-red-700' },
}

function Indicator({ testId, label, state, tone }: { testId: string; label: string; state: string; tone: Tone }) {
  return (
    <span
      data-testid={testId}
      data-tone={tone}
      title={`${label}: ${state}`}
      className={`inline-flex items-center gap-1.5 font-mono text-[11px] uppercase tracking-wider ${TONES[tone].text}`}
    >
      <span aria-hidden="true" className={`h-2 w-2 rounded-full ${TONES[tone].dot}`} />
      {label}
    </span>
  )
}

export interface HeaderProps {
  t: Translate
  tabLabel: string
  recording: RecordingStatus
  speechmike: boolean | null
  service: ServiceState
  onOpenAssistant: () => void
}

export function Header({ t, tabLabel, recording, speechmike, service, onOpenAssistant }: HeaderProps) {
  const chip = RECORDING[recording]
  const mike: { key: MessageKey; tone: Tone } =
    speechmike === null
      ? { key: 'controlPanel.speechmike.unknown', tone: 'grey' }
      : speechmike
        ? { key: 'controlPanel.speechmike.connected', tone: 'teal' }
        : { key: 'controlPanel.speechmike.disconnected', tone: 'red' }
  return (
    <header className="flex items-end justify-between gap-6 px-8 pb-4 pt-6">
      <div className="min-w-0">
        <p className="font-mono text-[11px] uppercase tracking-[0.25em] text-slate">Workspace</p>
        {/* A long tab label goes whole to a second line rather than being cut off. */}
        <h1 data-testid="window-title" className="font-title text-3xl font-semibold tracking-tight">
          Quillovox <span className="text-slate/50">/</span>{' '}
          <span
            data-testid="current-tab"
            className="inline-block max-w-full font-editorial font-normal italic text-slate"
          >
            {tabLabel}
          </span>
        </h1>
      </div>
      <div data-testid="header-controls" className="flex shrink-0 items-center gap-4">
        <Chip data-testid="recording-chip" data-status={recording} variant={chip.variant}>
          {t(chip.key)}
        </Chip>
        <Button variant="secondary" className="px-3 py-1.5 text-xs" onClick={onOpenAssistant}>
          {t('setupAssistant.reopen')}
        </Button>
        <Indicator
          testId="speechmike-indicator"
          label={t('controlPanel.speechmike')}
          state={t(mike.key)}
          tone={mike.tone}
        />
        <Indicator
          testId="service-indicator"
          label={t('controlPanel.backend')}
          state={t(SERVICE[service].key)}
          tone={SERVICE[service].tone}
        />
      </div>
    </header>
  )
}
