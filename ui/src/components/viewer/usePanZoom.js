import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { fitScale, clampPan, zoomAt, wheelFactor, doubleClickScale } from '../../lib/viewer.js';

const DRAG_START = 4;

// Zoom and pan of a picture on the `stage` element: fitted when it loads and when the stage changes size,
// then moved by dragging, pinching, the wheel and double clicks. Starts afresh when `shownKey` changes.
export function usePanZoom(stage, isImage, shownKey) {
  const gesture = useRef({ pointers: new Map(), pinch: 0, moved: false, start: null, swallowClick: false, lastClickAt: 0 });
  const [natural, setNatural] = useState({ width: 0, height: 0 });
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [view, setView] = useState({ scale: 1, pan: { x: 0, y: 0 } });
  const [dragging, setDragging] = useState(false);

  const loadedImage = isImage && natural.width > 0;
  const fit = fitScale(natural, size);

  useEffect(() => {
    setNatural({ width: 0, height: 0 });
    setView({ scale: 1, pan: { x: 0, y: 0 } });
    setDragging(false);
    gesture.current.pointers.clear();
  }, shownKey);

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

  useEffect(() => {
    if (natural.width) setView({ scale: fitScale(natural, size), pan: { x: 0, y: 0 } });
  }, [natural.width, natural.height, size.width, size.height]);

  const zoomTo = (target, point) => setView((v) => zoomAt(v, target, point, natural, size));
  const fitNow = () => setView({ scale: fit, pan: { x: 0, y: 0 } });

  const stagePoint = (event) => {
    const rect = stage.current.getBoundingClientRect();
    return { x: event.clientX - rect.left - rect.width / 2, y: event.clientY - rect.top - rect.height / 2 };
  };

  const startGesture = (event) => {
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
  // The click that ends a drag, or the one after a press that only closed a menu, is not a click of its own.
  const swallowNextClick = () => {
    gesture.current.swallowClick = true;
  };
  const clickEndsGesture = () => {
    const g = gesture.current;
    if (g.swallowClick) {
      g.swallowClick = false;
      return true;
    }
    if (g.moved) {
      g.moved = false;
      return true;
    }
    return false;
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

  return {
    natural,
    size,
    view,
    fit,
    loadedImage,
    dragging,
    pictureLoaded: setNatural,
    zoomTo,
    fitNow,
    startGesture,
    swallowNextClick,
    clickEndsGesture,
    stageHandlers: {
      onPointerMove,
      onPointerUp: onPointerEnd,
      onPointerCancel: onPointerEnd,
      onLostPointerCapture: onPointerEnd,
      onWheel,
      onDblClick: onDoubleClick,
    },
  };
}
