// Sizes of media tiles and galleries. DOM-free.

export function galleryLayout(count) {
  const visible = Math.min(count, 9);
  const lead = visible > 1 && count % 2 === 1;
  const cells = lead ? visible + 1 : visible;
  const columns = visible >= 5 && (!lead || cells % 3 === 0) ? 3 : 2;
  const rows = Math.ceil(cells / columns);
  const rowHeight = Math.min(132, Math.floor((336 - (rows - 1) * 5) / rows));
  return { visible, lead, cells, columns, rows, rowHeight, more: count - visible };
}

const usable = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0 && v <= 100000;

export function imageBox(content) {
  const { width, height } = content ?? {};
  if (usable(width) && usable(height)) {
    const scale = Math.min(1, 560 / width, 420 / height);
    return { width: Math.max(1, width * scale), ratio: width / height };
  }
  return { width: 360, ratio: 4 / 3 };
}
