import { cleanup, fireEvent, render, screen } from '@testing-library/react'
import { useState } from 'react'
import { afterEach, describe, expect, it } from 'vitest'
import { Modal } from '../../src/ui/Modal'

afterEach(cleanup)

function Harness() {
  const [open, setOpen] = useState(false)
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      <Modal open={open} onClose={() => setOpen(false)}>
        <button type="button">first</button>
        <input aria-label="middle" />
        <button type="button" disabled>
          skipped
        </button>
        <button type="button">last</button>
      </Modal>
    </>
  )
}

const button = (name: string) => screen.getByRole('button', { name })

describe('modal', () => {
  it('takes the focus, keeps Tab inside and gives the focus back', () => {
    render(<Harness />)
    button('open').focus()
    fireEvent.click(button('open'))
    expect(document.activeElement).toBe(button('first'))
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true })
    expect(document.activeElement).toBe(button('last'))
    fireEvent.keyDown(document, { key: 'Tab' })
    expect(document.activeElement).toBe(button('first'))
    fireEvent.keyDown(document, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.activeElement).toBe(button('open'))
  })

  it('closes on a press on the backdrop, not inside the dialog', () => {
    render(<Harness />)
    fireEvent.click(button('open'))
    fireEvent.pointerDown(screen.getByRole('dialog'))
    expect(screen.queryByRole('dialog')).not.toBeNull()
    fireEvent.pointerDown(screen.getByTestId('modal-backdrop'))
    expect(screen.queryByRole('dialog')).toBeNull()
  })
})
