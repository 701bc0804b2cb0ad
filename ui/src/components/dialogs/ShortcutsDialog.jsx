// The window's keyboard shortcuts, in the order the dialog lists them.
export const SHORTCUTS = [
  ['Ctrl/⌘ B', 'Bold message text'],
  ['Ctrl/⌘ I', 'Italic message text'],
  ['Ctrl/⌘ Shift X', 'Strikethrough message text'],
  ['Ctrl/⌘ E', 'Inline code'],
  ['Ctrl/⌘ K', 'Quick switcher'],
  ['Ctrl/⌘ L', 'Find a chat'],
  ['Ctrl/⌘ F', 'Search messages'],
  ['Ctrl/⌘ Shift B', 'Bookmarks'],
  ['Alt ↑ / ↓', 'Previous / next chat'],
  ['Alt Shift ↑ / ↓', 'Previous / next unread chat'],
  ['Ctrl/⌘ End', 'Return to recent messages'],
  ['Ctrl/⌘ /', 'Keyboard shortcuts'],
  ['Escape', 'Close a view or cancel reply'],
  ['Enter / Shift Enter', 'Send / add a line break'],
];

export function ShortcutsDialog() {
  return (
    <dl class="shortcut-list">
      {SHORTCUTS.map(([keys, meaning]) => (
        <div key={keys}>
          <dt>
            <kbd>{keys}</kbd>
          </dt>
          <dd>{meaning}</dd>
        </div>
      ))}
    </dl>
  );
}
