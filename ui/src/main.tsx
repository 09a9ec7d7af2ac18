import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import './index.css'
import { App, preloadWindow } from './App'
import { isInShell, windowLabel } from './bridge'

// The badge window is transparent: set before the first render so it never
// flashes a background.
if (isInShell() && windowLabel() === 'badge') {
  document.documentElement.classList.add('badge-mode')
}

const root = createRoot(document.getElementById('root')!)
void preloadWindow(windowLabel()).then(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
)
