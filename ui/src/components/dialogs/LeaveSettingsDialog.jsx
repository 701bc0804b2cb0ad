import * as s from '../../state/store.js';
import { closeDialog } from '../../state/dialogs.js';
import { takePendingNavigation } from '../../state/navigation.js';
import { ConfirmFooter } from './ConfirmFooter.jsx';

export function LeaveSettingsDialog() {
  return (
    <>
      <p>You have unsaved settings. Keep editing, or discard these changes?</p>
      <ConfirmFooter
        keepLabel="Keep editing"
        confirmLabel="Discard changes"
        onConfirm={() => {
          const next = takePendingNavigation();
          s.settingsDirty.value = false;
          closeDialog(true);
          next?.();
        }}
      />
    </>
  );
}
