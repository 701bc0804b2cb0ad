// Where a floating card stands beside the element it belongs to, inside the window and never over it.

// `anchor` {left, top, right, bottom} and `size` {width, height} in window pixels, `viewport` {width,
// height}. Below the anchor when the card fits there, else above it, else to its right, else to its
// left; the other coordinate is kept inside the window (below the title bar at `top`). Only when the
// window is too small for any side does the card stand below, kept inside the window.
export function placeBeside(anchor, size, viewport, { gap = 8, margin = 12, top = 40 } = {}) {
  const clampX = (x) => Math.max(margin, Math.min(x, viewport.width - size.width - margin));
  const clampY = (y) => Math.max(top, Math.min(y, viewport.height - size.height - margin));
  const below = anchor.bottom + gap;
  if (below + size.height <= viewport.height - margin) return { x: clampX(anchor.left), y: below };
  const above = anchor.top - gap - size.height;
  if (above >= top) return { x: clampX(anchor.left), y: above };
  const right = anchor.right + gap;
  if (right + size.width <= viewport.width - margin) return { x: right, y: clampY(anchor.top) };
  const left = anchor.left - gap - size.width;
  if (left >= margin) return { x: left, y: clampY(anchor.top) };
  return { x: clampX(anchor.left), y: clampY(below) };
}
