import * as s from '../../state/store.js';
import { closeDialog } from '../../state/dialogs.js';
import { startQuit } from '../../state/lifecycle.js';
import { ConfirmFooter } from './ConfirmFooter.jsx';

export function QuitSettingsDialog() {
  return (
    <>
      <p>You have unsaved settings. Keep editing, or discard them and quit?</p>
      <ConfirmFooter
        keepLabel="Keep editing"
        confirmLabel="Discard changes and quit"
        onConfirm={() => {
          s.settingsDirty.value = false;
          closeDialog(true);
          s.view.value = 'chat';
          requestAnimationFrame(() => startQuit());
        }}
      />
    </>
  );
}
