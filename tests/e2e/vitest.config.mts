// The end-to-end tests of the whole client, run with the page's vitest and packages (frontend/).
import { fileURLToPath } from 'node:url'

const frontend = process.env.BRENVO_E2E_FRONTEND ?? fileURLToPath(new URL('../../frontend', import.meta.url))

export default {
  resolve: { alias: { 'playwright-core': `${frontend}/node_modules/playwright-core` } },
  test: {
    environment: 'node',
    root: fileURLToPath(new URL('.', import.meta.url)),
    include: ['*.test.ts'],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
}
