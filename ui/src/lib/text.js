// Composer formatting, reply excerpts, emoji-only bodies and transaction IDs. DOM-free.

export const FORMATS = {
  bold: { marker: '**', label: 'Bold', key: 'B', text: 'B' },
  italic: { marker: '_', label: 'Italic', key: 'I', text: 'I' },
  strike: { marker: '~~', label: 'Strikethrough', key: 'Shift+X', text: 'S' },
  code: { marker: '`', label: 'Inline code', key: 'E', text: '</>' },
};

// Gives {text, start, end}: the new text and the selection after toggling the marker.
export function toggleFormatting(text, start, end, format) {
  const marker = FORMATS[format].marker;
  const m = marker.length;
  const selected = text.slice(start, end);
  if (start >= m && text.slice(start - m, start) === marker && text.slice(end, end + m) === marker) {
    return { text: text.slice(0, start - m) + selected + text.slice(end + m), start: start - m, end: end - m };
  }
  if (selected.length >= 2 * m && selected.startsWith(marker) && selected.endsWith(marker)) {
    const inner = selected.slice(m, selected.length - m);
    return { text: text.slice(0, start) + inner + text.slice(end), start, end: start + inner.length };
  }
  return { text: text.slice(0, start) + marker + selected + marker + text.slice(end), start: start + m, end: end + m };
}

// The format a key press asks for, or null. `event` has key, ctrlKey, metaKey, altKey, shiftKey, isComposing.
export function formattingShortcut(event) {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || event.isComposing) return null;
  const key = String(event.key).toLowerCase();
  if (event.shiftKey) return key === 'x' ? 'strike' : null;
  return { b: 'bold', i: 'italic', e: 'code' }[key] ?? null;
}

const REPLY_HEADER = /^> <@[^>\s]+>/u;

export function replyExcerpt(item) {
  const content = item?.content ?? {};
  if (content.kind === 'encrypted') return 'Encrypted message · keys unavailable';
  if (content.kind === 'redacted') return 'Message deleted';
  let text = typeof content.caption === 'string' && content.caption ? content.caption : String(content.body ?? '');
  if (REPLY_HEADER.test(text)) {
    const gap = text.search(/\r?\n[ \t]*\r?\n/u);
    if (gap >= 0) text = text.slice(gap).replace(/^\r?\n[ \t]*\r?\n/u, '');
  }
  text = text.replace(/\s+/gu, ' ').trim();
  const head = [...text].slice(0, 180).join('');
  if (content.kind === 'media') {
    const label = content.isSticker ? 'Sticker' : content.mediaKind || 'Attachment';
    return head ? `${label} · ${head}` : label;
  }
  if (content.kind === 'poll') return head ? `Poll · ${head}` : 'Poll';
  return head || 'Message unavailable';
}

const PICTOGRAPHIC = /\p{Extended_Pictographic}|\p{Regional_Indicator}|\u20E3/u;

export function isJumbo(text, imageCount) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '' && imageCount === 1) return true;
  if (imageCount !== 0 || trimmed === '') return false;
  const clusters = [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(trimmed)];
  return clusters.length === 1 && PICTOGRAPHIC.test(clusters[0].segment);
}

export function newTransactionId() {
  return crypto.randomUUID().replace(/-/gu, '');
}
