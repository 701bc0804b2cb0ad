// The open dialog and the message context menu.
import * as s from './store.js';

export function openDialog(key, subject = null) {
  s.toolsOpen.value = false;
  s.dialogBusy.value = false;
  s.dialog.value = { key, subject, generation: s.dialog.value.generation + 1 };
}

export function closeDialog(force = false) {
  if (!force && (s.busy.value || s.dialogBusy.value)) {
    s.status.value = 'Wait for the current action to finish.';
    return;
  }
  s.dialog.value = { ...s.dialog.value, key: '', subject: null };
}

// Closes the dialog open now, and only that one.
export function dialogCloser() {
  const generation = s.dialog.value.generation;
  return () => {
    if (s.dialog.value.generation === generation) closeDialog(true);
  };
}

export function openContextMenu(item, x, y) {
  s.contextMenu.value = {
    item,
    x: Math.min(x, window.innerWidth - 240),
    y: Math.min(y, window.innerHeight - 370),
    returnFocus: document.activeElement,
  };
}

export function closeContextMenu() {
  const menu = s.contextMenu.value;
  if (!menu) return;
  s.contextMenu.value = null;
  const back = menu.returnFocus;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}
