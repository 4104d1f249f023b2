import { defineConfig } from '@playwright/test';

// Drives the system's own Chromium (Debian's "chromium" package); no browser is
// downloaded. The server under test is started by the test itself.
const root = typeof process.getuid === 'function' && process.getuid() === 0;

export default defineConfig({
  testDir: 'e2e',
  testMatch: '**/*.test.ts',
  timeout: 120_000,
  workers: 1,
  // Password hashing is deliberately slow; a busy machine makes it slower.
  expect: { timeout: 20_000 },
  reporter: [['list']],
  outputDir: process.env.BRIVEL_E2E_OUTPUT ?? 'test-results',
  use: {
    headless: true,
    launchOptions: {
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      // The sandbox cannot start as root (CI containers); the page is our own.
      args: root ? ['--no-sandbox'] : [],
    },
  },
});
