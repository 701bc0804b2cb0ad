import { useLayoutEffect, useRef } from 'preact/hooks';
import { linkifyMessage } from './linkify.js';
import { loadCustomImage } from '../state/media.js';
import { isJumbo } from '../lib/text.js';

function decorate(container, isCurrent) {
  linkifyMessage(container);
  let images = 0;
  for (const img of [...container.querySelectorAll('img')]) {
    const src = img.getAttribute('src') ?? '';
    if (!img.hasAttribute('data-mx-emoticon') || !src.startsWith('mxc://')) {
      img.replaceWith(img.getAttribute('alt') ?? '');
      continue;
    }
    images += 1;
    img.removeAttribute('src');
    img.classList.add('inline-emoji');
    img.loading = 'lazy';
    loadCustomImage(src).then(
      (url) => {
        if (isCurrent() && img.isConnected) img.src = url;
      },
      () => {
        if (isCurrent() && img.isConnected) img.replaceWith(img.getAttribute('alt') || ':emoji:');
      },
    );
  }
  container.classList.toggle('jumbo', isJumbo(container.textContent, images));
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
    if (html) container.innerHTML = html;
    else container.textContent = text ?? '';
    const frame = requestAnimationFrame(() => {
      if (mine === version.current) decorate(container, () => mine === version.current);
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
