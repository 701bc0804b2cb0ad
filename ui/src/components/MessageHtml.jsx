import { useLayoutEffect, useRef } from 'preact/hooks';
import { linkifyMessage } from './linkify.js';
import { loadCustomImage } from '../state/media.js';
import { isJumbo } from '../lib/text.js';
import { isMxcUri } from '../lib/mxc.js';

// Pictures are settled while the markup is still inert, so nothing but custom emoji ever loads.
function settleImages(root) {
  const emoji = [];
  for (const img of [...root.querySelectorAll('img')]) {
    const src = img.getAttribute('src') ?? '';
    if (!img.hasAttribute('data-mx-emoticon') || !isMxcUri(src)) {
      img.replaceWith(img.getAttribute('alt') ?? '');
      continue;
    }
    img.removeAttribute('src');
    img.classList.add('inline-emoji');
    img.setAttribute('loading', 'lazy');
    emoji.push({ img, uri: src });
  }
  return emoji;
}

function loadEmoji(emoji, isCurrent) {
  for (const { img, uri } of emoji) {
    loadCustomImage(uri).then(
      (url) => {
        if (isCurrent() && img.isConnected) img.src = url;
      },
      () => {
        if (isCurrent() && img.isConnected) img.replaceWith(img.getAttribute('alt') || ':emoji:');
      },
    );
  }
}

// A message body: the core's safe HTML (or plain text), linked and decorated after each change.
// Every link click is taken from the browser: the page itself never navigates.
export function MessageHtml({ html, text, onlink }) {
  const ref = useRef(null);
  const version = useRef(0);
  useLayoutEffect(() => {
    const container = ref.current;
    if (!container) return;
    const mine = ++version.current;
    const isCurrent = () => mine === version.current;
    let emoji = [];
    if (html) {
      const inert = document.createElement('template');
      inert.innerHTML = html;
      emoji = settleImages(inert.content);
      container.replaceChildren(inert.content);
    } else {
      container.textContent = text ?? '';
    }
    const frame = requestAnimationFrame(() => {
      if (!isCurrent()) return;
      linkifyMessage(container);
      container.classList.toggle('jumbo', isJumbo(container.textContent, emoji.length));
      loadEmoji(emoji, isCurrent);
    });
    return () => cancelAnimationFrame(frame);
  }, [html, text]);
  const takeLink = (event) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || !ref.current?.contains(link)) return;
    event.preventDefault();
    if (event.type === 'click' && link.hasAttribute('href') && onlink) onlink(link.getAttribute('href'));
  };
  return <div class={html ? 'formatted-message' : 'formatted-message plain-text'} ref={ref} onClick={takeLink} onAuxClick={takeLink} />;
}
