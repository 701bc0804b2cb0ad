import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// The page's modules import one way: the state modules are layered (store at the bottom, lifecycle at the top),
// so a module that needs something from a higher one is in the wrong place. These checks catch a new circle.

const src = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');

// Specifiers of static imports, re-exports and dynamic import() calls.
function importedSpecifiers(text) {
  const patterns = [
    /^\s*(?:import|export)\s[^;'"]*?\bfrom\s*['"]([^'"]+)['"]/gm,
    /^\s*import\s*['"]([^'"]+)['"]/gm,
    /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  return patterns.flatMap((pattern) => [...text.matchAll(pattern)].map((match) => match[1]));
}

// One circle as a path that starts and ends at the same module, or null when the graph has none.
function findCycle(graph) {
  const done = new Set();
  const path = [];
  const onPath = new Set();
  const visit = (node) => {
    if (onPath.has(node)) return [...path.slice(path.indexOf(node)), node];
    if (done.has(node)) return null;
    onPath.add(node);
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    onPath.delete(node);
    done.add(node);
    return null;
  };
  for (const node of [...graph.keys()].sort()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

function sourceFiles(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(js|jsx|mjs)$/.test(entry.name) ? [path] : [];
  });
}

// Module (relative to src) -> the modules it imports; relative imports of other files (styles) are left out.
function pageGraph() {
  const graph = new Map();
  const unresolved = [];
  for (const file of sourceFiles(src)) {
    const name = relative(src, file);
    const targets = [];
    for (const specifier of importedSpecifiers(readFileSync(file, 'utf8'))) {
      if (!specifier.startsWith('.')) continue;
      const target = resolve(dirname(file), specifier);
      if (!/\.(js|jsx|mjs)$/.test(target)) continue;
      if (!existsSync(target)) unresolved.push(`${name} -> ${specifier}`);
      else targets.push(relative(src, target));
    }
    graph.set(name, targets);
  }
  return { graph, unresolved };
}

test('importedSpecifiers reads every form of import the page uses', () => {
  const cases = [
    ["import * as s from './store.js';", ['./store.js']],
    ["import {\n  a,\n  b,\n} from '../state/composer.js';", ['../state/composer.js']],
    ['import { render } from "preact";', ['preact']],
    ["import './styles.css';", ['./styles.css']],
    ["export { errorText } from './host.js';", ['./host.js']],
    ["const m = await import('./late.js');", ['./late.js']],
    ["export const FILE = 'ui-preferences.json';\nexport function f() {}", []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(importedSpecifiers(text), expected, text);
});

test('findCycle finds a circle of any length and only a circle', () => {
  const cases = [
    [{ a: ['b'], b: ['c'], c: [] }, null],
    [{ a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, null],
    [{ a: ['a'] }, ['a', 'a']],
    [{ a: ['b'], b: ['a'] }, ['a', 'b', 'a']],
    [{ top: ['a'], a: ['b'], b: ['c'], c: ['a'] }, ['a', 'b', 'c', 'a']],
  ];
  for (const [edges, expected] of cases) {
    assert.deepEqual(findCycle(new Map(Object.entries(edges))), expected, JSON.stringify(edges));
  }
});

test('the page has no circle of imports and every relative import resolves', () => {
  const { graph, unresolved } = pageGraph();
  assert.ok(graph.has(join('state', 'store.js')), 'the walk found the state modules');
  assert.deepEqual(unresolved, []);
  const cycle = findCycle(graph);
  assert.equal(cycle, null, `import circle: ${cycle?.join(' -> ')}`);
});

test('imports run from components to state to host and lib, never back', () => {
  const { graph } = pageGraph();
  const folder = (name) => name.split(/[\\/]/)[0];
  // Folder -> the folders its modules may import from.
  const allowed = {
    lib: ['lib'],
    host: ['host'],
    state: ['state', 'host', 'lib'],
  };
  const wrong = [];
  for (const [name, targets] of graph) {
    const may = allowed[folder(name)];
    if (!may) continue;
    for (const target of targets) if (!may.includes(folder(target))) wrong.push(`${name} -> ${target}`);
  }
  assert.deepEqual(wrong, []);
});
