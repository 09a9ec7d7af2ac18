// The four message files: the same keys and placeholders everywhere, the
// rows whose wording is fixed kept word for word.
import { describe, expect, it } from 'vitest'
import { de } from '../../src/i18n/messages/de'
import { en } from '../../src/i18n/messages/en'
import { fr } from '../../src/i18n/messages/fr'
import { nl } from '../../src/i18n/messages/nl'

const CATALOGUES: Record<string, Record<string, string>> = { fr, nl, de, en }

const GROUPS = {
  nav: 6,
  controlPanel: 12,
  status: 4,
  settings: 132,
  triggers: 38,
  profiles: 12,
  instructions: 25,
  history: 48,
  feedback: 18,
  bugReport: 35,
  onboarding: 5,
  setupAssistant: 20,
  errors: 22,
  transcribe: 15,
  about: 57,
  updates: 36,
  badge: 9,
}

const PLACEHOLDERS = new Set([
  'count',
  'audioCount',
  'time',
  'id',
  'days',
  'key',
  'date',
  'seconds',
  'size',
  'reportId',
  'path',
  'version',
  'current',
  'latest',
])

// key: [French, English]
const FIXED: Record<string, [string, string]> = {
  'status.idle': ['Prêt', 'Ready'],
  'status.recording': ['Enregistrement', 'Recording'],
  'status.processing': ['Traitement', 'Processing'],
  'status.error': ['Erreur', 'Error'],
  'settings.retentionDays': ['{days} jours', '{days} days'],
  'settings.purgeConfirmTitle': [
    'Cette action supprime {count} éléments et {audioCount} fichiers audio.',
    'This will delete {count} history entries and {audioCount} audio files.',
  ],
  'settings.purgeMore': ['... et {count} de plus', '... and {count} more'],
  'settings.advancedLastSaved': ['Dernière sauvegarde : {time}', 'Last saved: {time}'],
  'settings.backendLastSaved': ['Dernière sauvegarde : {time}', 'Last saved: {time}'],
  'settings.historyLastSaved': ['Dernière sauvegarde : {time}', 'Last saved: {time}'],
  'settings.syncRetentionDays': ['{days} jours', '{days} days'],
  'settings.syncLastSaved': ['Dernière sauvegarde : {time}', 'Last saved: {time}'],
  'triggers.lastSaved': ['Dernière sauvegarde : {time}', 'Last saved: {time}'],
  'triggers.profileFallback': ['Profil {id}', 'Profile {id}'],
  'triggers.doubleTapLabel': ['{key} (double appui)', '{key} (double tap)'],
  'instructions.lastSaved': ['Dernière sauvegarde : {time}', 'Last saved: {time}'],
  'history.profileFallback': ['Profil {id}', 'Profile {id}'],
  'history.selectRow': ['Sélectionner la ligne {id}', 'Select row {id}'],
  'history.deleteConfirmTitle': ['Cette action supprime {count} éléments.', 'This will delete {count} entries.'],
  'history.deleteScopeBody': [
    'Cette sélection contient {count} élément(s) synchronisé(s). OK: supprimer local + cloud. Annuler: supprimer local uniquement.',
    'This selection includes {count} synced item(s). OK: delete local + cloud. Cancel: delete local only.',
  ],
  'history.deleteCloudPartial': [
    "{count} élément(s) cloud n'ont pas pu être supprimés.",
    '{count} cloud item(s) could not be deleted.',
  ],
  'history.selectedCount': ['{count} sélectionné(s)', '{count} selected'],
  'feedback.defaultName': ['Instruction {date}', 'Instruction {date}'],
  'feedback.rateLimit': [
    'Trop de générations. Réessayez dans {seconds}s.',
    'Too many generations. Try again in {seconds}s.',
  ],
  'bugReport.attachments.totalSize': ['Taille des captures: {size}', 'Screenshot size: {size}'],
  'bugReport.transcriptions.duration': ['Durée: {seconds}s', 'Duration: {seconds}s'],
  'bugReport.transcriptions.selectedCount': [
    '{count} transcription(s) sélectionnée(s).',
    '{count} transcription(s) selected.',
  ],
  'bugReport.successReportId': ['Identifiant du rapport: {reportId}', 'Report ID: {reportId}'],
  'bugReport.successZip': ['ZIP de diagnostic: {path}', 'Diagnostic ZIP: {path}'],
  'errors.auth': ['Authentification refusée.', 'Authentication failed.'],
  'errors.authHint': ['Vérifiez la clé API dans Paramètres.', 'Check the API key in Settings.'],
  'errors.keyExpired': ['Clé API expirée.', 'API key expired.'],
  'errors.keyExpiredHint': [
    "Cette clé n'est plus valide. Contactez votre administrateur.",
    'This key is no longer valid. Contact your administrator.',
  ],
  'errors.notFound': ['Serveur introuvable.', 'Server not found.'],
  'errors.notFoundHint': ["Vérifiez l'adresse du serveur.", 'Check the server address.'],
  'errors.rateLimit': ['Quota dépassé.', 'Quota exceeded.'],
  'errors.rateLimitHint': ['Attendez ou réduisez la charge.', 'Wait or reduce the load.'],
  'errors.timeout': ['Délai dépassé.', 'Request timed out.'],
  'errors.timeoutHint': ['Réessayez ou réduisez la taille du fichier.', 'Try again or use a smaller file.'],
  'errors.network': ['Connexion impossible.', 'Cannot reach server.'],
  'errors.networkHint': ["Vérifiez votre réseau ou l'URL.", 'Check your network or URL.'],
  'errors.server': ['Erreur serveur.', 'Server error.'],
  'errors.serverHint': ['Contactez le support avec les détails.', 'Contact support with details.'],
  'errors.deviceLimit': ["Nombre maximum d'appareils atteint.", 'Maximum number of devices reached.'],
  'errors.deviceLimitHint': [
    'Désactivez un appareil existant ou contactez le support.',
    'Deactivate a device or contact support.',
  ],
  'errors.unavailable': ['Serveur indisponible.', 'Server unavailable.'],
  'errors.unavailableHint': [
    'Le serveur ne répond pas. Réessayez dans quelques instants.',
    'The server is not responding. Please try again shortly.',
  ],
  'errors.audioTooLong': ['Audio trop long.', 'Audio too long.'],
  'errors.audioTooLongHint': ['La limite est de 20 minutes.', 'The limit is 20 minutes.'],
  'errors.unknown': ['Erreur inconnue.', 'Unknown error.'],
  'errors.unknownHint': ['Copiez les détails pour le support.', 'Copy details for support.'],
  'transcribe.requestId': ['ID requête: {id}', 'Request ID: {id}'],
  'updates.banner.subtitle': ['Version {version} disponible.', 'Version {version} is available.'],
  'updates.modal.subtitle': ['Vous passez de {current} à {latest}.', 'You are moving from {current} to {latest}.'],
  'updates.modal.versionTitle': ['Version {version}', 'Version {version}'],
  'updates.history.subtitle': ['Votre version actuelle : {current}.', 'Your current version: {current}.'],
  'badge.dropToTranscribe': ['DÉPOSEZ POUR TRANSCRIRE', 'DROP TO TRANSCRIBE'],
  'badge.rec': ['REC', 'REC'],
  'badge.status': ['STATUT', 'STATUS'],
  'badge.noDevice': ['AUCUN PÉRIPHÉRIQUE', 'NO DEVICE'],
  'badge.recording': ['ENREGISTREMENT', 'RECORDING'],
  'badge.processing': ['TRAITEMENT', 'PROCESSING'],
  'badge.error': ['ERREUR', 'ERROR'],
  'badge.ready': ['PRÊT', 'READY'],
  'badge.quit': ['Quitter', 'Quit'],
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

describe('message catalogue', () => {
  const keys = Object.keys(fr)

  it('has the same keys in every language, grouped as listed', () => {
    for (const [language, table] of Object.entries(CATALOGUES)) expect(Object.keys(table), language).toEqual(keys)
    const sizes: Record<string, number> = {}
    for (const key of keys) sizes[key.split('.')[0]] = (sizes[key.split('.')[0]] ?? 0) + 1
    expect(sizes).toEqual(GROUPS)
    expect(keys.length).toBe(494)
  })

  it('uses the same known placeholders for a key in every language', () => {
    for (const key of keys) {
      const expected = placeholders(fr[key as keyof typeof fr])
      for (const name of expected) expect(PLACEHOLDERS.has(name), `${key}: {${name}}`).toBe(true)
      for (const [language, table] of Object.entries(CATALOGUES)) {
        expect(placeholders(table[key]), `${language} ${key}`).toEqual(expected)
      }
    }
  })

  it('keeps the fixed rows word for word', () => {
    for (const [key, [french, english]] of Object.entries(FIXED)) {
      expect(fr[key as keyof typeof fr], key).toBe(french)
      expect(en[key as keyof typeof en], key).toBe(english)
    }
  })

  it('has a written text for every row and names the product Quillovox', () => {
    for (const [language, table] of Object.entries(CATALOGUES)) {
      for (const [key, text] of Object.entries(table)) {
        expect(text.trim(), `${language} ${key}`).not.toBe('')
        expect(text, `${language} ${key}`).not.toBe(key)
        for (const name of text.match(/quillovox/gi) ?? []) expect(name, `${language} ${key}`).toBe('Quillovox')
      }
    }
  })
})
