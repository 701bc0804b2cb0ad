// Turns addresses in a formatted message into links and mends links that the formatter cut short.
import { hiddenTarget, linkRunAt, splitLinks, trimLinkCandidate } from '../lib/links.js';

const SCHEME = /^https?:\/\//iu;

function insideAny(node, names, stop) {
  for (let n = node.parentNode; n && n !== stop; n = n.parentNode) {
    if (n.nodeType === 1 && names.includes(n.nodeName.toLowerCase())) return true;
  }
  return false;
}

function followingTexts(link) {
  const nodes = [];
  for (let n = link.nextSibling; n && n.nodeType === 3; n = n.nextSibling) nodes.push(n);
  return nodes;
}

function mendCutLinks(element) {
  for (const link of [...element.querySelectorAll('a[href]')]) {
    if (insideAny(link, ['code', 'pre'], element)) continue;
    const href = link.getAttribute('href');
    if (link.textContent !== href || !SCHEME.test(href)) continue;
    const texts = followingTexts(link);
    const joined = href + texts.map((t) => t.data).join('');
    const candidate = trimLinkCandidate(linkRunAt(joined));
    if (!candidate || !candidate.startsWith(href) || candidate.length <= href.length) continue;
    link.setAttribute('href', candidate);
    link.textContent = candidate;
    let extra = candidate.length - href.length;
    for (const text of texts) {
      if (extra <= 0) break;
      const take = Math.min(extra, text.data.length);
      text.data = text.data.slice(take);
      extra -= take;
      if (!text.data) text.remove();
    }
  }
}

function linkBareAddresses(element) {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const targets = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!/https?:\/\//iu.test(node.data)) continue;
    if (insideAny(node, ['a', 'code', 'pre', 'script', 'style'], element)) continue;
    targets.push(node);
  }
  for (const node of targets) {
    const pieces = splitLinks(node.data);
    if (!pieces.some((p) => p.href)) continue;
    const fragment = document.createDocumentFragment();
    for (const piece of pieces) {
      if (piece.href) {
        const a = document.createElement('a');
        a.setAttribute('href', piece.href);
        a.setAttribute('rel', 'noopener noreferrer');
        a.textContent = piece.text;
        fragment.append(a);
      } else {
        fragment.append(piece.text);
      }
    }
    node.replaceWith(fragment);
  }
}

// A link whose text is not its address (another host named, or controls that turn the text round)
// says where it really goes when hovered.
function titleHiddenTargets(element) {
  for (const link of element.querySelectorAll('a[href]')) {
    const target = hiddenTarget(link.getAttribute('href'), link.textContent);
    if (target) link.setAttribute('title', target);
    else link.removeAttribute('title');
  }
}

export function linkifyMessage(element) {
  mendCutLinks(element);
  linkBareAddresses(element);
  titleHiddenTargets(element);
}
