import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placeBeside } from '../../src/lib/placement.js';

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('placeBeside puts the card beside its anchor, inside the window, never over the anchor', () => {
  const card = { width: 330, height: 400 };
  const window = { width: 1200, height: 800 };
  const box = (left, top, size = 44) => ({ left, top, right: left + size, bottom: top + size });
  const cases = [
    ['room below', box(300, 100), { x: 300, y: 152 }],
    ['newest message: above', box(300, 700), { x: 300, y: 292 }],
    ['near the right edge: kept inside', box(1150, 100), { x: 858, y: 152 }],
    ['neither below nor above: to the right', box(300, 380), { x: 352, y: 88 }, { width: 1200, height: 800 }, { width: 330, height: 700 }],
    ['neither below, above nor right: to the left', box(1100, 380), { x: 762, y: 88 }, { width: 1200, height: 800 }, { width: 330, height: 700 }],
  ];
  for (const [name, anchor, expected, view = window, size = card] of cases) {
    const at = placeBeside(anchor, size, view);
    assert.deepEqual(at, expected, name);
    const placed = { left: at.x, top: at.y, right: at.x + size.width, bottom: at.y + size.height };
    assert.equal(overlaps(placed, anchor), false, `${name}: over the anchor`);
    assert.ok(placed.left >= 0 && placed.top >= 0 && placed.right <= view.width && placed.bottom <= view.height, `${name}: inside`);
  }
});
