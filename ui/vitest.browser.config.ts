import { defineConfig } from 'vitest/config'

// Drives the built interface in Debian's Chromium; QV_UI_DIST names the
// build output and QV_SCREENSHOT_DIR where screenshots are kept.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 120000,
    hookTimeout: 60000,
    // Conditions are waited for generously: the machine may be busy.
    expect: { poll: { timeout: 15000 } },
  },
})
