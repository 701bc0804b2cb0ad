import { useEffect, useRef } from 'preact/hooks';
import * as s from '../state/store.js';
import { runAction } from '../state/status.js';
import { closeContextMenu } from '../state/dialogs.js';
import { focusComposer } from '../state/composer.js';
import { messageAction, isOwnEditable } from '../state/messages.js';

// The menu of one message, opened by a right click or the keyboard.
export function ContextMenu() {
  const menu = s.contextMenu.value;
  const ref = useRef(null);
  useEffect(() => {
    ref.current?.querySelector('[role="menuitem"]:not([disabled])')?.focus();
  }, [menu]);
  if (!menu) return null;
  const { item } = menu;
  const run = (action, viaRunAction = false) => () => {
    closeContextMenu();
    const go = () => messageAction(action, item);
    if (viaRunAction) runAction(go);
    else go().catch((failure) => (s.status.value = failure?.message ?? String(failure)));
  };
  const entries = [
    ['Copy text', run('copy')],
    item.content?.mediaKind === 'Image' && ['Copy image', run('copy-image', true)],
    ['Copy message link', run('link')],
    ['Reply', run('reply')],
    ['Add reaction', run('react')],
    ['Bookmark', run('bookmark')],
    ['Forward reference', run('forward')],
    ['Pin message', run('pin')],
  ].filter(Boolean);
  const own = isOwnEditable(item);
  const onKeyDown = (event) => {
    const buttons = [...ref.current.querySelectorAll('[role="menuitem"]:not([disabled])')];
    const index = buttons.indexOf(document.activeElement);
    let next = null;
    if (event.key === 'ArrowDown') next = buttons[(index + 1) % buttons.length];
    else if (event.key === 'ArrowUp') next = buttons[(index - 1 + buttons.length) % buttons.length];
    else if (event.key === 'Home') next = buttons[0];
    else if (event.key === 'End') next = buttons[buttons.length - 1];
    else if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      event.stopPropagation();
      closeContextMenu();
      if (event.key === 'Escape') focusComposer();
      return;
    }
    if (next) {
      event.preventDefault();
      next.focus();
    }
  };
  return (
    <div
      class="context-menu"
      role="menu"
      ref={ref}
      style={{ left: `${menu.x}px`, top: `${menu.y}px` }}
      onKeyDown={onKeyDown}
      onClick={(e) => e.stopPropagation()}
    >
      {entries.map(([label, action]) => (
        <button type="button" role="menuitem" key={label} onClick={action}>
          {label}
        </button>
      ))}
      {own && (
        <>
          <button type="button" role="menuitem" onClick={run('edit')}>
            Edit message
          </button>
          <hr role="separator" />
          <button type="button" role="menuitem" class="danger" onClick={run('delete')}>
            Delete message
          </button>
        </>
      )}
    </div>
  );
}
