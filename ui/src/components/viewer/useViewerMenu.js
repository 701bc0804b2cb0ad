import { useEffect, useRef, useState } from 'preact/hooks';

// The viewer's action menu: at the pointer ({x, y}) or under the overflow button ('overflow'); focus goes
// to its first entry and back where it was when it closes. Closed when `shownKey` changes.
export function useViewerMenu(shownKey) {
  const [menu, setMenu] = useState(null);
  const menuRef = useRef(null);
  const menuReturn = useRef(null);

  useEffect(() => {
    setMenu(null);
  }, shownKey);

  const open = (at) => {
    menuReturn.current = document.activeElement;
    setMenu(at);
  };
  const close = () => {
    setMenu(null);
    const back = menuReturn.current;
    if (back?.isConnected) back.focus();
  };
  // Closes without moving focus, for a press elsewhere on the stage.
  const dismiss = () => setMenu(null);

  useEffect(() => {
    if (menu) menuRef.current?.querySelector('[role="menuitem"]:not([disabled])')?.focus();
  }, [menu]);

  const onKeyDown = (event) => {
    const buttons = [...menuRef.current.querySelectorAll('[role="menuitem"]:not([disabled])')];
    const at = buttons.indexOf(document.activeElement);
    let next = null;
    if (event.key === 'ArrowDown') next = buttons[(at + 1) % buttons.length];
    else if (event.key === 'ArrowUp') next = buttons[(at - 1 + buttons.length) % buttons.length];
    else if (event.key === 'Home') next = buttons[0];
    else if (event.key === 'End') next = buttons[buttons.length - 1];
    else if (['Escape', 'ArrowLeft', 'ArrowRight'].includes(event.key)) {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    } else if (event.key === 'Tab') {
      close();
      return;
    }
    if (next) {
      event.preventDefault();
      event.stopPropagation();
      next.focus();
    }
  };

  return { menu, menuRef, open, close, dismiss, onKeyDown };
}
