// Runs every interface test: the pure helper tables and the page in Chromium against the built dist.
// Writes a JUnit report into $TOVAN_JUNIT_DIR when it is set; exits non-zero on any failure.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
if (!existsSync(join(root, 'dist', 'index.html'))) {
  console.error('ui tests: dist/ is missing; run `npm run build` first');
  process.exit(1);
}
const files = ['tests/unit', 'tests/browser'].flatMap((folder) =>
  readdirSync(join(root, folder))
    .filter((name) => name.endsWith('.test.mjs'))
    .sort()
    .map((name) => join(folder, name)),
);
const args = ['--test', '--test-concurrency=2', '--test-reporter=spec', '--test-reporter-destination=stdout'];
const reportDir = process.env.TOVAN_JUNIT_DIR;
if (reportDir) {
  mkdirSync(reportDir, { recursive: true });
  args.push('--test-reporter=junit', `--test-reporter-destination=${join(reportDir, 'ui.xml')}`);
}
const run = spawnSync(process.execPath, [...args, ...files], { cwd: root, stdio: 'inherit' });
process.exit(run.status ?? 1);
