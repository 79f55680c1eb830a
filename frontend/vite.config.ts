import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

const shared = fileURLToPath(new URL('../frontend-shared', import.meta.url))

// The font ships under the SIL Open Font License, which travels with it.
function fontLicense(): Plugin {
  return {
    name: 'brenvo-font-license',
    apply: 'build',
    generateBundle() {
      const source = readFileSync(
        fileURLToPath(new URL('./node_modules/@fontsource/wix-madefor-text/LICENSE', import.meta.url)),
        'utf8',
      )
      this.emitFile({ type: 'asset', fileName: 'licenses/wix-madefor-text-OFL.txt', source })
    },
  }
}

// One package builds the product page and the shared layer it imports through `@shared`.
export default defineConfig({
  plugins: [vue(), fontLicense()],
  // Relative asset paths: the same files are served by the window's URI scheme and by the loopback bridge.
  base: './',
  resolve: {
    // The shared layer has no node_modules of its own: its bare imports resolve from this package.
    dedupe: ['vue', 'vue-router'],
    alias: {
      '@shared': shared,
      '@': fileURLToPath(new URL('./src', import.meta.url)),
    },
  },
  server: { fs: { allow: ['.', shared] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
  },
})
