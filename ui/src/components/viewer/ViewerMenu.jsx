// The viewer's action menu; `entries` are {label, run, disabled} or {separator: true}.
export function ViewerMenu({ menu, entries }) {
  const at = menu.menu === 'overflow' ? null : menu.menu;
  const choose = (action) => () => {
    menu.close();
    action();
  };
  return (
    <div
      class={at ? 'viewer-menu' : 'viewer-menu overflow'}
      role="menu"
      ref={menu.menuRef}
      style={at ? { left: `${at.x}px`, top: `${at.y}px` } : undefined}
      onKeyDown={menu.onKeyDown}
    >
      {entries.map((entry, i) =>
        entry.separator ? (
          <hr key={`s${i}`} role="separator" />
        ) : (
          <button type="button" role="menuitem" key={entry.label} disabled={entry.disabled} onClick={choose(entry.run)}>
            {entry.label}
          </button>
        ),
      )}
    </div>
  );
}
