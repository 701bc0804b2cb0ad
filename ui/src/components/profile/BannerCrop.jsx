// The crop of a banner waiting to be uploaded: a 3:1 area to drag, sliders, and the three buttons.
import { useRef } from 'preact/hooks';
import { draggedCrop } from '../../lib/cosmetics.js';

export function BannerCrop({ pending, disabled, setCrop, onReset, onCancel, onUse }) {
  const area = useRef(null);
  const picture = useRef(null);
  const drag = useRef(null);
  const { x, y, zoom } = pending.crop;

  function down(event) {
    if (disabled || !area.current || !picture.current) return;
    const box = area.current.getBoundingClientRect();
    drag.current = {
      pointer: { x: event.clientX, y: event.clientY },
      start: { x, y },
      area: { width: box.width, height: box.height },
      picture: { width: picture.current.naturalWidth || 1, height: picture.current.naturalHeight || 1 },
      zoom,
    };
    area.current.setPointerCapture?.(event.pointerId);
  }

  function move(event) {
    const d = drag.current;
    if (!d) return;
    const travel = { x: event.clientX - d.pointer.x, y: event.clientY - d.pointer.y };
    setCrop(draggedCrop(d.start, travel, d.area, d.picture, d.zoom));
  }

  const end = () => (drag.current = null);
  const slider = (label, key, min, max) => (
    <label class="stacked">
      {label}
      <input
        type="range"
        min={min}
        max={max}
        step="0.01"
        value={pending.crop[key]}
        disabled={disabled}
        onInput={(e) => setCrop({ [key]: Number(e.currentTarget.value) })}
      />
    </label>
  );

  return (
    <div class="banner-crop">
      <div
        class="banner-crop-area"
        ref={area}
        role="img"
        aria-label="Drag to reposition the banner; sliders also available"
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={end}
        onPointerCancel={end}
      >
        <img
          ref={picture}
          src={pending.preview}
          alt="Banner crop preview"
          draggable={false}
          style={{ objectPosition: `${x * 100}% ${y * 100}%`, transform: `scale(${zoom})`, transformOrigin: `${x * 100}% ${y * 100}%` }}
        />
      </div>
      {slider('Zoom', 'zoom', 1, 6)}
      {slider('Horizontal position', 'x', 0, 1)}
      {slider('Vertical position', 'y', 0, 1)}
      <div class="inline-actions">
        <button type="button" disabled={disabled} onClick={onReset}>
          Reset crop
        </button>
        <button type="button" disabled={disabled} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="primary" disabled={disabled} onClick={onUse}>
          Use this crop
        </button>
      </div>
    </div>
  );
}
