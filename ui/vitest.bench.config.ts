import { defineConfig } from 'vitest/config'

// Interface figures in Debian's Chromium (run by scripts/bench, never as a test).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.figures.ts'],
    testTimeout: 300000,
    hookTimeout: 60000,
  },
})
