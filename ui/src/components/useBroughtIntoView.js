import { useLayoutEffect, useRef } from 'preact/hooks';

// A ref for a block that a press reveals (a confirmation, its buttons): each time `shown` changes to a value,
// the block is scrolled just far enough to stand whole in view, so the user sees what the press opened.
export function useBroughtIntoView(shown) {
  const ref = useRef(null);
  useLayoutEffect(() => {
    if (shown) ref.current?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [shown]);
  return ref;
}
