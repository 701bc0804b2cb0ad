import { iconPath, ICON_PATHS } from '../lib/icons.js';

// Line icons in the current text colour; decoration only, the surrounding button carries the label.
export function Icon({ name, size = 20 }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      class="icon-svg"
      data-icon={Object.hasOwn(ICON_PATHS, name) ? name : 'more'}
    >
      <path d={iconPath(name)} />
    </svg>
  );
}
