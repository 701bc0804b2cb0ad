import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { isMxcUri } from '../../src/lib/mxc.js';

// The table the native sanitiser and media requests are tested with.
const cases = JSON.parse(readFileSync(new URL('../../../tests/base/data/mxc_uri_cases.json', import.meta.url), 'utf8'));

test('isMxcUri agrees with the shared content URI cases', () => {
  assert.ok(cases.length > 10);
  for (const { uri, valid, what } of cases) assert.equal(isMxcUri(uri), valid, `${what}: ${uri}`);
});

test('isMxcUri refuses what is not a string', () => {
  for (const value of [undefined, null, 1, {}, ['mxc://example.org/abc']]) assert.equal(isMxcUri(value), false);
});
