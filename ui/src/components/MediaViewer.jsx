import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { boundCommandCaller, approveMediaUrl, imageActions, saveMedia, errorText } from '../host/index.js';
import { resolveMediaPath } from '../state/media.js';
import { fitScale, clampPan, zoomAt, wheelFactor, doubleClickScale, zoomReadout, menuPosition, MAX_SCALE, MIN_SCALE } from '../lib/viewer.js';
import { bylineTime } from '../lib/format.js';
import { Avatar } from './Avatar.jsx';
import { Icon } from './Icon.jsx';

const DRAG_START = 4;

function bytesToBlob(data, type) {
  if (data instanceof Blob) return data;
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return new Blob([data], { type });
  if (Array.isArray(data)) return new Blob([new Uint8Array(data)], { type });
  throw new Error('Could not read image');
}

function editable(element) {
  return element && (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.isContentEditable);
}

// One item of a group of media items at a time, with zoom, pan, copy and save.
export function MediaViewer({ items, index, onindex, onclose }) {
  const item = items[index] ?? items[0];
  const content = item?.content ?? {};
  const kind = content.mediaKind;
  const staged = Boolean(content.draftAttachmentId);
  const stage = useRef(null);
  const token = useRef(0);
  const gesture = useRef({ pointers: new Map(), pinch: 0, moved: false, start: null, swallowClick: false, lastClickAt: 0 });
  const [load, setLoad] = useState({ loading: true, error: '', url: '', path: '', failedDecode: false });
  const [natural, setNatural] = useState({ width: 0, height: 0 });
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [view, setView] = useState({ scale: 1, pan: { x: 0, y: 0 } });
  const [flags, setFlags] = useState({ saving: false, copying: false, copied: false, actionError: '' });
  const [menu, setMenu] = useState(null); // {x, y} at the pointer, or 'overflow'
  const [dragging, setDragging] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const menuRef = useRef(null);
  const menuReturn = useRef(null);

  const loadedImage = kind === 'Image' && natural.width > 0;
  const fit = fitScale(natural, size);

  useEffect(() => {
    const mine = ++token.current;
    let objectUrl = '';
    setLoad({ loading: true, error: '', url: '', path: '', failedDecode: false });
    setFlags({ saving: false, copying: false, copied: false, actionError: '' });
    setMenu(null);
    setNatural({ width: 0, height: 0 });
    setView({ scale: 1, pan: { x: 0, y: 0 } });
    setDragging(false);
    gesture.current.pointers.clear();
    (async () => {
      if (staged) {
        const data = await imageActions().draft(content.draftAttachmentId);
        if (mine !== token.current) return;
        objectUrl = URL.createObjectURL(bytesToBlob(data, content.contentType || 'image/png'));
        setLoad({ loading: false, error: '', url: objectUrl, path: '', failedDecode: false });
        return;
      }
      const path = await resolveMediaPath(content, boundCommandCaller());
      const url = await approveMediaUrl(path);
      if (mine === token.current) setLoad({ loading: false, error: '', url, path, failedDecode: false });
    })().catch((failure) => {
      if (mine === token.current) setLoad({ loading: false, error: errorText(failure), url: '', path: '', failedDecode: false });
    });
    return () => {
      token.current += 1;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
  }, [index, content.mxcUri, content.localPath, content.sourceJson, content.draftAttachmentId, attempt]);

  useLayoutEffect(() => {
    const element = stage.current;
    if (!element) return undefined;
    const observer = new ResizeObserver(() => {
      const rect = element.getBoundingClientRect();
      setSize({ width: rect.width, height: rect.height });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // The picture is fitted when it loads and whenever the stage changes size.
  useEffect(() => {
    if (natural.width) setView({ scale: fitScale(natural, size), pan: { x: 0, y: 0 } });
  }, [natural.width, natural.height, size.width, size.height]);

  const zoomTo = (target, point) => setView((v) => zoomAt(v, target, point, natural, size));
  const fitNow = () => setView({ scale: fit, pan: { x: 0, y: 0 } });

  const save = async () => {
    if (!load.path || flags.saving) return;
    const mine = token.current;
    setFlags((f) => ({ ...f, saving: true, actionError: '' }));
    try {
      await saveMedia(load.path, content.fileName || content.body || 'image.png');
    } catch (failure) {
      if (mine === token.current) setFlags((f) => ({ ...f, actionError: errorText(failure) }));
    } finally {
      setFlags((f) => ({ ...f, saving: false }));
    }
  };

  const copy = async () => {
    if (!loadedImage || flags.copying) return;
    const mine = token.current;
    setFlags((f) => ({ ...f, copying: true, copied: false, actionError: '' }));
    try {
      await imageActions().copy(load.path || null, content.draftAttachmentId ?? null);
      if (mine === token.current) setFlags((f) => ({ ...f, copied: true }));
    } catch (failure) {
      if (mine === token.current) setFlags((f) => ({ ...f, actionError: errorText(failure) }));
    } finally {
      if (mine === token.current) setFlags((f) => ({ ...f, copying: false }));
    }
  };

  const openMenu = (at) => {
    menuReturn.current = document.activeElement;
    setMenu(at);
  };
  const closeMenu = () => {
    setMenu(null);
    const back = menuReturn.current;
    if (back?.isConnected) back.focus();
  };
  useEffect(() => {
    if (menu) menuRef.current?.querySelector('[role="menuitem"]:not([disabled])')?.focus();
  }, [menu]);

  useEffect(() => {
    const onKey = (event) => {
      if (event.defaultPrevented || menu || !loadedImage || editable(document.activeElement)) return;
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'c') {
        if (String(window.getSelection?.() ?? '') !== '') return;
        event.preventDefault();
        copy();
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const actions = {
        '+': () => zoomTo(view.scale * 1.25),
        '=': () => zoomTo(view.scale * 1.25),
        '-': () => zoomTo(view.scale / 1.25),
        0: fitNow,
        1: () => zoomTo(1),
      };
      const run = actions[event.key];
      if (run) {
        event.preventDefault();
        run();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const stagePoint = (event) => {
    const rect = stage.current.getBoundingClientRect();
    return { x: event.clientX - rect.left - rect.width / 2, y: event.clientY - rect.top - rect.height / 2 };
  };

  const onPointerDown = (event) => {
    if (event.target.closest('button, [role="menu"]')) return;
    if (menu) {
      setMenu(null);
      gesture.current.swallowClick = true;
      return;
    }
    if (!loadedImage || event.button !== 0) return;
    const g = gesture.current;
    g.pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    g.moved = false;
    g.start = { x: event.clientX, y: event.clientY };
    g.pinch = 0;
    stage.current.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event) => {
    const g = gesture.current;
    const last = g.pointers.get(event.pointerId);
    if (!last) return;
    g.pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (g.pointers.size >= 2) {
      const [a, b] = [...g.pointers.values()];
      const d = Math.hypot(a.x - b.x, a.y - b.y);
      if (g.pinch > 0) {
        const rect = stage.current.getBoundingClientRect();
        const mid = { x: (a.x + b.x) / 2 - rect.left - rect.width / 2, y: (a.y + b.y) / 2 - rect.top - rect.height / 2 };
        const ratio = d / g.pinch;
        setView((v) => zoomAt(v, v.scale * ratio, mid, natural, size));
      }
      g.pinch = d;
      g.moved = true;
      return;
    }
    if (!g.moved && Math.hypot(event.clientX - g.start.x, event.clientY - g.start.y) > DRAG_START) {
      g.moved = true;
      setDragging(true);
    }
    if (g.moved) {
      const dx = event.clientX - last.x;
      const dy = event.clientY - last.y;
      setView((v) => ({ scale: v.scale, pan: clampPan({ x: v.pan.x + dx, y: v.pan.y + dy }, v.scale, natural, size) }));
    }
  };
  const onPointerEnd = (event) => {
    const g = gesture.current;
    g.pointers.delete(event.pointerId);
    g.pinch = 0;
    if (!g.pointers.size) setDragging(false);
  };
  const insidePicture = (event) => {
    const picture = stage.current.querySelector('.viewer-picture');
    if (!picture) return false;
    const r = picture.getBoundingClientRect();
    return event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom;
  };
  const onClick = (event) => {
    const g = gesture.current;
    if (event.target.closest('button, [role="menu"]')) return;
    if (g.swallowClick) {
      g.swallowClick = false;
      return;
    }
    if (g.moved) {
      g.moved = false;
      return;
    }
    if (event.detail > 1 || insidePicture(event)) return;
    onclose();
  };
  const onWheel = (event) => {
    if (!loadedImage) return;
    event.preventDefault();
    const point = stagePoint(event);
    setView((v) => zoomAt(v, v.scale * wheelFactor(event.deltaY), point, natural, size));
  };
  const onDoubleClick = () => {
    if (!loadedImage) return;
    const target = doubleClickScale(view.scale, fit);
    if (target === fit) fitNow();
    else zoomTo(target);
  };
  const onContextMenu = (event) => {
    if (!loadedImage) return;
    event.preventDefault();
    const rect = stage.current.getBoundingClientRect();
    const at = event.detail === 0 && event.button !== 2 ? { x: rect.width / 2, y: rect.height / 2 } : { x: event.clientX - rect.left, y: event.clientY - rect.top };
    openMenu(menuPosition(at.x, at.y, size));
  };

  const menuKey = (event) => {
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
      closeMenu();
      return;
    } else if (event.key === 'Tab') {
      closeMenu();
      return;
    }
    if (next) {
      event.preventDefault();
      event.stopPropagation();
      next.focus();
    }
  };
  const choose = (action) => () => {
    closeMenu();
    action();
  };

  const name = staged ? 'Attachment preview' : item?.senderDisplayName || item?.senderId || 'Attachment';
  const line = staged ? `Not sent · ${content.fileName ?? ''}` : bylineTime(item?.timestampUnixMs);
  const readout = kind === 'Image' ? zoomReadout(view.scale, fit) : '';
  const entries = [
    kind === 'Image' && { label: 'Copy image', run: copy, disabled: !loadedImage || flags.copying },
    !staged && { label: 'Download image', run: save, disabled: !load.path || flags.saving },
    kind === 'Image' && { separator: true },
    kind === 'Image' && { label: 'Zoom in', run: () => zoomTo(view.scale * 1.25), disabled: !loadedImage || view.scale >= MAX_SCALE },
    kind === 'Image' && { label: 'Zoom out', run: () => zoomTo(view.scale / 1.25), disabled: !loadedImage || view.scale <= MIN_SCALE },
    kind === 'Image' && { label: 'Fit to window', run: fitNow, disabled: !loadedImage },
    kind === 'Image' && { label: 'Actual size (100%)', run: () => zoomTo(1), disabled: !loadedImage },
  ].filter(Boolean);
  const menuAt = menu === 'overflow' ? null : menu;

  let shown = null;
  if (load.loading) shown = <p class="viewer-feedback">Loading image…</p>;
  else if (load.error) {
    shown = (
      <p class="viewer-feedback error" role="alert">
        {load.error}{' '}
        <button type="button" onClick={() => setAttempt(attempt + 1)}>
          Retry image
        </button>
      </p>
    );
  } else if (kind === 'Image') {
    shown = load.failedDecode ? (
      <p class="viewer-feedback">This image could not be displayed. You can still download it.</p>
    ) : (
      <img
        class="viewer-picture"
        src={load.url}
        alt={content.caption || 'Gallery image'}
        draggable={false}
        onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
        onError={() => setLoad((l) => ({ ...l, failedDecode: true }))}
        style={{
          width: `${natural.width}px`,
          height: `${natural.height}px`,
          visibility: natural.width ? 'visible' : 'hidden',
          transform: `translate(-50%, -50%) translate(${view.pan.x}px, ${view.pan.y}px) scale(${view.scale})`,
        }}
      />
    );
  } else if (kind === 'Video') shown = <video class="viewer-media" src={load.url} controls />;
  else if (kind === 'Audio') shown = <audio class="viewer-media" src={load.url} controls />;

  return (
    <div class="media-viewer">
      <div class="viewer-attribution" title={content.fileName || content.body}>
        <Avatar name={name} identity={item?.senderId} path={staged ? null : item?.senderAvatarPath} size={34} />
        <div>
          <div class="viewer-name">{name}</div>
          <div class="viewer-line">{line}</div>
        </div>
      </div>
      <div class="viewer-toolbar" role="toolbar" aria-label="Image controls">
        {kind === 'Image' && (
          <button type="button" aria-label="Zoom in" title="Zoom in (+ or scroll)" disabled={!loadedImage || view.scale >= MAX_SCALE} onClick={() => zoomTo(view.scale * 1.25)}>
            <Icon name="zoomIn" size={18} />
          </button>
        )}
        {!staged && (
          <button type="button" aria-label="Download image" title={flags.saving ? 'Downloading…' : 'Download image'} disabled={!load.path || flags.saving} onClick={save}>
            <Icon name="download" size={18} />
          </button>
        )}
        <button
          type="button"
          aria-label="More image actions"
          aria-expanded={menu === 'overflow'}
          onClick={() => (menu === 'overflow' ? closeMenu() : openMenu('overflow'))}
        >
          <Icon name="more" size={18} />
        </button>
        <button type="button" class="viewer-close" aria-label="Close" title="Close (Esc)" onClick={onclose}>
          <Icon name="close" size={18} />
        </button>
      </div>
      <div
        class={dragging ? 'viewer-stage dragging' : 'viewer-stage'}
        ref={stage}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onLostPointerCapture={onPointerEnd}
        onClick={onClick}
        onWheel={onWheel}
        onDblClick={onDoubleClick}
        onContextMenu={onContextMenu}
      >
        {shown}
        {menu && (
          <div
            class={menuAt ? 'viewer-menu' : 'viewer-menu overflow'}
            role="menu"
            ref={menuRef}
            style={menuAt ? { left: `${menuAt.x}px`, top: `${menuAt.y}px` } : undefined}
            onKeyDown={menuKey}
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
        )}
      </div>
      {items.length > 1 && (
        <>
          <button type="button" class="viewer-previous" aria-label="Previous image" title="Previous image (←)" disabled={index <= 0} onClick={() => onindex(index - 1)}>
            <Icon name="chevronLeft" />
          </button>
          <button type="button" class="viewer-next" aria-label="Next image" title="Next image (→)" disabled={index >= items.length - 1} onClick={() => onindex(index + 1)}>
            <Icon name="chevronRight" />
          </button>
          <span class="viewer-counter">{`${index + 1} / ${items.length}`}</span>
        </>
      )}
      {readout && <span class="viewer-zoom">{readout}</span>}
      {(flags.actionError || flags.copied) && (
        <p class={flags.actionError ? 'viewer-alert error' : 'viewer-alert'} role="alert">
          {flags.actionError || 'Image copied'}
        </p>
      )}
    </div>
  );
}
