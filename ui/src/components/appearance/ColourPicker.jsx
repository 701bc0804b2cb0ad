// A colour with its opacity: the system colour input, an opacity slider and the raw hex text.
import { useEffect, useState } from 'preact/hooks';
import { isColour, splitColour, joinColour } from '../../lib/theme.js';

export function ColourPicker({ label, value, legacy = false, disabled = false, onChange }) {
  const used = isColour(value) ? value : '#8670e8';
  const { colour, opacity } = splitColour(used, legacy);
  const [hex, setHex] = useState(used);
  useEffect(() => setHex(used), [used]);
  const write = (nextColour, nextOpacity) => onChange?.(joinColour(nextColour, nextOpacity, legacy));
  return (
    <div class="colour-picker">
      <label>
        {label}
        <input type="color" value={colour} disabled={disabled} onInput={(e) => write(e.currentTarget.value, opacity)} />
      </label>
      <label class="opacity">
        Opacity
        <input
          type="range"
          min="0"
          max="1"
          step="0.01"
          value={opacity}
          disabled={disabled}
          aria-label={`${label} opacity`}
          onInput={(e) => write(colour, Number(e.currentTarget.value))}
        />
        <span>{Math.round(opacity * 100)}%</span>
      </label>
      <details class="colour-hex">
        <summary>Hex</summary>
        <input
          type="text"
          maxLength={9}
          aria-label={`${label} hex`}
          value={hex}
          disabled={disabled}
          onInput={(e) => setHex(e.currentTarget.value)}
          onChange={(e) => {
            const typed = e.currentTarget.value;
            if (isColour(typed)) {
              onChange?.(typed);
            } else {
              setHex(used);
              e.currentTarget.value = used;
            }
          }}
        />
      </details>
    </div>
  );
}
