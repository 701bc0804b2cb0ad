// The hover profile card of the timeline: shown 350 ms after the pointer enters a sender's avatar or
// name, hidden 200 ms after it leaves (unless it moves onto the card).
import { signal } from '@preact/signals';

const SHOW_DELAY_MS = 350;
const HIDE_DELAY_MS = 200;

// { user, anchor } while shown; `anchor` is the hovered element's box, beside which the card stands.
export const hoverProfile = signal(null);

let showTimer = null;
let hideTimer = null;

function cancelTimers() {
  clearTimeout(showTimer);
  clearTimeout(hideTimer);
  showTimer = null;
  hideTimer = null;
}

export function hoverEnter(user, element) {
  cancelTimers();
  showTimer = setTimeout(() => {
    const { left, top, right, bottom } = element.getBoundingClientRect();
    hoverProfile.value = { user, anchor: { left, top, right, bottom } };
  }, SHOW_DELAY_MS);
}

export function hoverLeave() {
  clearTimeout(showTimer);
  showTimer = null;
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => (hoverProfile.value = null), HIDE_DELAY_MS);
}

// The pointer reached the card: it stays.
export function hoverKeep() {
  clearTimeout(hideTimer);
  hideTimer = null;
}

export function hideHoverProfile() {
  cancelTimers();
  hoverProfile.value = null;
}
