// Outlines of the line icons (24 by 24 view box). DOM-free.
export const ICON_PATHS = {
  search: 'M21 21l-5-5M19 10a9 9 0 1 1-18 0 9 9 0 0 1 18 0',
  bookmark: 'M6 3h12v19l-6-4-6 4Z',
  outbox: 'M12 16V3m-5 5 5-5 5 5M4 15v6h16v-6',
  library: 'M3 3h18v18H3ZM3 16l6-7 5 5 3-3 4 5M16 7h.01',
  users: 'M16 21v-3a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v3m20 0v-3a4 4 0 0 0-3-3.87M9 10a4 4 0 1 0 0-8 4 4 0 0 0 0 8m8-7.87a4 4 0 0 1 0 7.75',
  settings: 'm12 2 2 3 3-1 1 3 3 2-1 3 1 3-3 2-1 3-3-1-2 3-2-3-3 1-1-3-3-2 1-3-1-3 3-2 1-3 3 1ZM12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8',
  emoji: 'M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0M8 9h.01M16 9h.01M8 14s1 3 4 3 4-3 4-3',
  reply: 'm9 4-7 7 7 7M2 11h12c5 0 8 3 8 9',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  edit: 'm15 4 5 5M4 15 17 2l5 5L9 20l-7 2Z',
  send: 'm22 2-7 20-4-9-9-4ZM22 2 11 13',
  poll: 'M5 21V12m7 9V3m7 18V8',
  filter: 'M4 6h16M7 12h10m-7 6h4',
  plus: 'M12 4v16M4 12h16',
  file: 'M14 2H4v20h16V8ZM14 2v6h6M8 13h8M8 17h5',
  copy: 'M9 9h12v12H9ZM5 15H3V3h12v2',
  close: 'm6 6 12 12M6 18 18 6',
  download: 'M12 3v12m-5-5 5 5 5-5M4 16v5h16v-5',
  zoomIn: 'm21 21-5-5M18 10a8 8 0 1 1-16 0 8 8 0 0 1 16 0M10 6v8m-4-4h8',
  zoomOut: 'm21 21-5-5M18 10a8 8 0 1 1-16 0 8 8 0 0 1 16 0M6 10h8',
  fit: 'M8 3H3v5m13-5h5v5M3 16v5h5m13-5v5h-5',
  chevronLeft: 'm15 5-7 7 7 7',
  chevronRight: 'm9 5 7 7-7 7',
  star: 'm12 2 3 6 7 1-5 5 1 8-6-4-6 4 1-8-5-5 7-1Z',
};

// A name that is not in the table draws the three dots of "more".
export function iconPath(name) {
  return Object.hasOwn(ICON_PATHS, name) ? ICON_PATHS[name] : ICON_PATHS.more;
}
