import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fitScale, clampPan, zoomAt, wheelFactor, doubleClickScale, zoomReadout, menuPosition } from '../../src/lib/viewer.js';

const stage = { width: 1040, height: 840 };

test('fitScale never enlarges and leaves 20 pixels on each side', () => {
  const cases = [
    [{ width: 4000, height: 3000 }, 0.25],
    [{ width: 100, height: 100 }, 1],
    [{ width: 2000, height: 400 }, 0.5],
    [{ width: 0, height: 0 }, 1],
  ];
  for (const [natural, expected] of cases) assert.equal(fitScale(natural, stage), expected, JSON.stringify(natural));
});

test('clampPan centres pictures smaller than the stage and limits larger ones', () => {
  const cases = [
    [{ x: 50, y: -30 }, 1, { width: 200, height: 100 }, { x: 0, y: 0 }],
    [{ x: 5000, y: -5000 }, 1, { width: 2040, height: 1040 }, { x: 500, y: -100 }],
    [{ x: 20, y: 10 }, 1, { width: 2040, height: 1040 }, { x: 20, y: 10 }],
  ];
  for (const [pan, scale, natural, expected] of cases) assert.deepEqual(clampPan(pan, scale, natural, stage), expected);
});

test('zoomAt keeps the point under the pointer and stays within 0.05 to 8', () => {
  const natural = { width: 4000, height: 3000 };
  const step = zoomAt({ scale: 0.25, pan: { x: 0, y: 0 } }, 0.25 * 1.25, null, natural, stage);
  assert.equal(step.scale, 0.3125);
  assert.equal(zoomReadout(step.scale, 0.25), '31%');
  assert.equal(zoomReadout(0.25, 0.25), '');
  let view = { scale: 1, pan: { x: 0, y: 0 } };
  for (let i = 0; i < 10; i++) view = zoomAt(view, view.scale * 1.25, null, natural, stage);
  assert.equal(view.scale, 8);
  assert.equal(zoomAt(view, 0.001, null, natural, stage).scale, 0.05);
  const about = zoomAt({ scale: 1, pan: { x: 0, y: 0 } }, 2, { x: 100, y: 50 }, natural, stage);
  assert.deepEqual(about.pan, { x: -100, y: -50 });
});

test('wheel, double click and menu placement', () => {
  assert.ok(Math.abs(wheelFactor(100) - 0.8187) < 1e-4);
  assert.ok(Math.abs(wheelFactor(-100) - 1.2214) < 1e-4);
  assert.equal(doubleClickScale(0.25, 0.25), 1);
  assert.equal(doubleClickScale(1, 1), 2);
  assert.equal(doubleClickScale(2, 1), 1);
  assert.deepEqual(menuPosition(1030, 2, stage), { x: 824, y: 8 });
  assert.deepEqual(menuPosition(300, 700, stage), { x: 300, y: 590 });
});
