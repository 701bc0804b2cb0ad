// The status line and the one user action that runs at a time.
import { errorText } from '../host/index.js';
import * as s from './store.js';

export function setStatus(text) {
  s.status.value = text;
}

export async function runAction(action) {
  if (s.busy.value) return;
  s.busy.value = true;
  s.status.value = '';
  try {
    await action();
  } catch (failure) {
    s.status.value = errorText(failure);
  } finally {
    s.busy.value = false;
  }
}
