import { closeDialog } from '../../state/dialogs.js';

// A dialog's two closing buttons: one keeps things as they are, the other does what the dialog asks.
export function ConfirmFooter({ keepLabel, confirmLabel, onConfirm }) {
  return (
    <footer>
      <button type="button" onClick={() => closeDialog()}>
        {keepLabel}
      </button>
      <button type="button" class="danger" onClick={onConfirm}>
        {confirmLabel}
      </button>
    </footer>
  );
}
