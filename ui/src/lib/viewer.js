// Zoom and pan arithmetic of the media viewer. Sizes are {width, height}; pan is {x, y} from the centre.

export const MIN_SCALE = 0.05;
export const MAX_SCALE = 8;

export function fitScale(natural, stage) {
  if (!natural?.width || !natural?.height) return 1;
  return Math.min(1, Math.max(1, stage.width - 40) / natural.width, Math.max(1, stage.height - 40) / natural.height);
}

export function clampPan(pan, scale, natural, stage) {
  const axis = (value, size, room) => {
    const limit = Math.max(0, (size * scale - room) / 2);
    return limit === 0 ? 0 : Math.min(limit, Math.max(-limit, value));
  };
  return { x: axis(pan.x, natural.width, stage.width), y: axis(pan.y, natural.height, stage.height) };
}

// Zooms to `target` about `point` (stage pixels from the centre), keeping the picture point under it.
export function zoomAt(view, target, point, natural, stage) {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, target));
  const p = point ?? { x: 0, y: 0 };
  const pan = {
    x: p.x - ((p.x - view.pan.x) * scale) / view.scale,
    y: p.y - ((p.y - view.pan.y) * scale) / view.scale,
  };
  return { scale, pan: clampPan(pan, scale, natural, stage) };
}

export function wheelFactor(deltaY) {
  return Math.exp(-0.002 * deltaY);
}

// Scale after a double click: back to the fit when zoomed in, else a closer look.
export function doubleClickScale(scale, fit) {
  return scale > fit * 1.1 ? fit : Math.max(1, 2 * fit);
}

export function zoomReadout(scale, fit) {
  return scale > fit * 1.01 ? `${Math.round(scale * 100)}%` : '';
}

export function menuPosition(x, y, stage) {
  return {
    x: Math.min(Math.max(8, x), Math.max(8, stage.width - 216)),
    y: Math.min(Math.max(8, y), Math.max(8, stage.height - 250)),
  };
}
