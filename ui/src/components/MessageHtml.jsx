import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { linkifyMessage } from './linkify.js';
import { LinkCard } from './LinkCard.jsx';
import { linkCardUrls } from '../lib/links.js';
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

// Link targets in document order, leaving out those inside code blocks.
function linkTargets(container) {
  return [...container.querySelectorAll('a[href]')]
    .filter((a) => {
      const code = a.closest('code, pre');
      return !code || !container.contains(code);
    })
    .map((a) => a.getAttribute('href'));
}

function sameList(a, b) {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

// A message body: the core's safe HTML (or plain text), linked and decorated after each change, with a
// preview card under it for each of its first three https links. Every link click is taken from the
// browser: the page itself never navigates. `askFirst` makes the cards wait for the user (encrypted rooms).
export function MessageHtml({ html, text, onlink, askFirst = false }) {
  const ref = useRef(null);
  const version = useRef(0);
  const [cards, setCards] = useState([]);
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
      const urls = linkCardUrls(linkTargets(container));
      setCards((old) => (sameList(old, urls) ? old : urls));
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
  return (
    <>
      <div class={html ? 'formatted-message' : 'formatted-message plain-text'} ref={ref} onClick={takeLink} onAuxClick={takeLink} />
      {cards.length > 0 && (
        <div class="link-cards">
          {cards.map((url) => (
            <LinkCard key={url} url={url} onlink={onlink} askFirst={askFirst} />
          ))}
        </div>
      )}
    </>
  );
}
