import { defineConfig } from 'vite';

// The page is served from the host's own scheme at its root; JSX compiles against Preact.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false, target: 'es2022' },
});
