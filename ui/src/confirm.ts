import { confirmDialog } from './bridge'

/**
 * Asks through the shell's own confirmation dialog; true for OK. A dialog
 * that cannot be shown counts as a refusal, so nothing destructive runs.
 */
export async function confirmAction(title: string, body: string): Promise<boolean> {
  try {
    return (await confirmDialog(body, { title, kind: 'warning' })) === true
  } catch (e) {
    console.warn('Confirmation dialog failed', e)
    return false
  }
}
