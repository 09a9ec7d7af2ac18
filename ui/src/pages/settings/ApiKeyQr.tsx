import { useEffect, useState } from 'react'
import { X } from 'lucide-react'
import type { Translate } from '../../i18n'

export const QR_OPTIONS = {
  errorCorrectionLevel: 'M',
  margin: 2,
  width: 224,
  color: { dark: '#111827', light: '#ffffff' },
} as const

/** The API key as a QR code, drawn here, for the mobile app to scan. */
export function ApiKeyQr({ apiKey, t, onClose }: { apiKey: string; t: Translate; onClose: () => void }) {
  const [drawn, setDrawn] = useState<{ key: string; url: string | null } | null>(null)
  useEffect(() => {
    let live = true
    // The encoder is fetched the first time a code is drawn.
    import('qrcode')
      .then(({ default: QRCode }) => QRCode.toDataURL(apiKey, QR_OPTIONS))
      .then(
        (url) => live && setDrawn({ key: apiKey, url }),
        () => live && setDrawn({ key: apiKey, url: null }),
      )
    return () => {
      live = false
    }
  }, [apiKey])
  const current = drawn?.key === apiKey ? drawn : null
  return (
    <div
      data-testid="api-key-qr"
      className="mt-3 flex items-start gap-4 rounded-2xl border border-black/10 bg-white p-4"
    >
      <div className="flex h-[224px] w-[224px] shrink-0 items-center justify-center">
        {current === null ? (
          <span className="text-xs text-slate">{t('settings.apiKeyQrGenerating')}</span>
        ) : current.url === null ? (
          <span className="text-xs text-red-700">{t('settings.apiKeyQrError')}</span>
        ) : (
          <img
            data-testid="api-key-qr-image"
            src={current.url}
            width={224}
            height={224}
            alt={t('settings.apiKeyQrAlt')}
          />
        )}
      </div>
      <div className="min-w-0 flex-1">
        <div className="flex items-start justify-between gap-2">
          <h4 className="font-title font-semibold">{t('settings.apiKeyQrTitle')}</h4>
          <button
            type="button"
            onClick={onClose}
            title={t('settings.apiKeyQrClose')}
            aria-label={t('settings.apiKeyQrClose')}
            className="rounded-lg p-1 text-slate hover:bg-black/5"
          >
            <X aria-hidden="true" className="h-4 w-4" />
          </button>
        </div>
        <p className="mt-1 text-sm text-slate">{t('settings.apiKeyQrHint')}</p>
      </div>
    </div>
  )
}
