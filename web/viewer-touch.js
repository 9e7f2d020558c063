// Marrowkite viewer on a touch screen: the picture zooms and pans inside the page (pinch, one-finger drag), a
// tap clicks where it lands, a long press is the secondary button and a two-finger drag scrolls. The keyboard
// control raises the on-screen keyboard; the key bar adds what such keyboards lack (modifiers held for the next
// key, Esc, Tab, arrows).
'use strict';

(() => {
  const viewer = window.marrowkiteViewer;
  const core = viewer.internal;
  const {video, keyboard} = core;

  const TAP_SLOP_PX = 10;
  const LONG_PRESS_MS = 550;
  // Two fingers become a pinch when their distance changes this much first, a scroll when their midpoint
  // moves this much first.
  const PINCH_START_PX = 24;
  const SCROLL_START_PX = 16;
  const MAX_ZOOM = 8;
  const BUTTON_PRIMARY = 0, BUTTON_SECONDARY = 2;

  let touchPage = navigator.maxTouchPoints > 0 || (window.matchMedia && matchMedia('(pointer: coarse)').matches);
  core.isTouchPage = () => touchPage;

  // ---- Zoom and pan ----

  // The video element, scaled by `scale` about its top-left corner and moved by (x, y) CSS pixels. The host's
  // pointer follows: every point is read against the element's transformed rectangle.
  const view = {scale: 1, x: 0, y: 0};

  // The picture inside the untransformed element, in the element's own coordinates.
  function basePicture() {
    return viewer.pictureRect({left: 0, top: 0, width: video.clientWidth, height: video.clientHeight},
                              video.videoWidth, video.videoHeight);
  }

  // A picture smaller than the page is centred; a larger one always covers the page.
  function clampAxis(offset, scale, size, start, length) {
    const shown = length * scale;
    if (shown <= size) return (size - shown) / 2 - start * scale;
    return Math.min(-start * scale, Math.max(size - (start + length) * scale, offset));
  }

  function applyView() {
    const pic = basePicture();
    if (!pic || view.scale <= 1.001) {
      view.scale = 1;
      view.x = 0;
      view.y = 0;
    } else {
      view.x = clampAxis(view.x, view.scale, video.clientWidth, pic.left, pic.width);
      view.y = clampAxis(view.y, view.scale, video.clientHeight, pic.top, pic.height);
    }
    video.style.transform = view.scale === 1 ? '' : `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    core.emit('view');
  }
  window.addEventListener('resize', applyView);
  video.addEventListener('resize', applyView);
  viewer.view = () => ({scale: view.scale, x: view.x, y: view.y});

  // ---- Gestures ----

  const touches = new Map();  // pointer id -> {x, y}
  let gesture = null;

  function distance(a, b) {
    return Math.hypot(a.x - b.x, a.y - b.y);
  }
  function midpoint(a, b) {
    return {x: (a.x + b.x) / 2, y: (a.y + b.y) / 2};
  }
  function twoTouches() {
    const [a, b] = Array.from(touches.values());
    return {a, b};
  }

  // A tap beside the picture is no click at its edge.
  function click(clientX, clientY, button) {
    const p = core.pointOnPicture({clientX, clientY});
    if (!p) return;
    core.send('mouse', viewer.encodeMove(0, p.x, p.y, core.nextSeq()));
    core.send('input', viewer.encodeButton(true, 0, button, p.x, p.y, core.nextSeq()));
    core.send('input', viewer.encodeButton(false, 0, button, p.x, p.y, core.nextSeq()));
  }

  function endLongPressWait() {
    if (gesture && gesture.timer) {
      clearTimeout(gesture.timer);
      gesture.timer = null;
    }
  }

  function startOne(id, x, y) {
    gesture = {kind: 'one', id, startX: x, startY: y, moved: false, viewX: view.x, viewY: view.y, timer: null};
    const g = gesture;
    g.timer = setTimeout(() => {
      g.timer = null;
      if (gesture !== g || g.moved) return;
      gesture = {kind: 'done'};
      click(g.startX, g.startY, BUTTON_SECONDARY);
    }, LONG_PRESS_MS);
  }

  function startTwo() {
    endLongPressWait();
    const {a, b} = twoTouches();
    const mid = midpoint(a, b);
    gesture = {kind: 'two', mode: null, startDistance: Math.max(1, distance(a, b)), startMid: mid, lastMid: mid,
               startScale: view.scale, startX: view.x, startY: view.y};
  }

  function moveOne(g, x, y) {
    if (!g.moved && Math.hypot(x - g.startX, y - g.startY) <= TAP_SLOP_PX) return;
    g.moved = true;
    endLongPressWait();
    if (view.scale > 1) {
      view.x = g.viewX + (x - g.startX);
      view.y = g.viewY + (y - g.startY);
      applyView();
      return;
    }
    // Nothing to pan: the host's pointer follows the finger.
    const p = core.pointAt({clientX: x, clientY: y});
    if (p) core.send('mouse', viewer.encodeMove(0, p.x, p.y, core.nextSeq()));
  }

  function moveTwo(g) {
    const {a, b} = twoTouches();
    const mid = midpoint(a, b);
    if (!g.mode) {
      if (Math.abs(distance(a, b) - g.startDistance) > PINCH_START_PX) g.mode = 'pinch';
      else if (distance(mid, g.startMid) > SCROLL_START_PX) g.mode = 'scroll';
      else return;
    }
    if (g.mode === 'pinch') {
      // The picture's point that was under the fingers' midpoint stays under it as they spread and move.
      const scale = Math.min(MAX_ZOOM, Math.max(1, g.startScale * distance(a, b) / g.startDistance));
      const contentX = (g.startMid.x - g.startX) / g.startScale;
      const contentY = (g.startMid.y - g.startY) / g.startScale;
      view.scale = scale;
      view.x = mid.x - contentX * scale;
      view.y = mid.y - contentY * scale;
      applyView();
    } else {
      // Fingers moving up scroll the content up, as a touch screen's own scrolling does.
      const p = core.pointAt({clientX: mid.x, clientY: mid.y});
      const dx = g.lastMid.x - mid.x, dy = g.lastMid.y - mid.y;
      if (p && (dx || dy)) core.send('input', viewer.encodeWheel(0, true, p, dx, dy));
    }
    g.lastMid = mid;
  }

  video.addEventListener('pointerdown', (e) => {
    if (e.pointerType !== 'touch') return;
    // Prevented, so that no emulated mouse press moves the focus away from the keyboard field.
    e.preventDefault();
    if (!touchPage) {
      touchPage = true;
      showKeyboardControl();
    }
    if (!core.inputAllowed()) return;
    core.focusKeyboard();
    core.unmute();
    touches.set(e.pointerId, {x: e.clientX, y: e.clientY});
    if (touches.size === 1) startOne(e.pointerId, e.clientX, e.clientY);
    else if (touches.size === 2 && gesture && gesture.kind === 'one') startTwo();
    else {
      endLongPressWait();
      gesture = {kind: 'done'};
    }
  });

  video.addEventListener('pointermove', (e) => {
    if (e.pointerType !== 'touch' || !touches.has(e.pointerId)) return;
    touches.set(e.pointerId, {x: e.clientX, y: e.clientY});
    if (!gesture || !core.inputAllowed()) return;
    if (gesture.kind === 'one' && gesture.id === e.pointerId) moveOne(gesture, e.clientX, e.clientY);
    else if (gesture.kind === 'two') moveTwo(gesture);
  });

  function liftTouch(e, cancelled) {
    if (e.pointerType !== 'touch' || !touches.has(e.pointerId)) return;
    touches.delete(e.pointerId);
    const g = gesture;
    if (g && g.kind === 'one' && !cancelled && !g.moved && g.timer && core.inputAllowed()) {
      click(g.startX, g.startY, BUTTON_PRIMARY);
    }
    endLongPressWait();
    // A gesture of several fingers ends with the last of them; no tap comes of it.
    gesture = touches.size === 0 ? null : {kind: 'done'};
  }
  video.addEventListener('pointerup', (e) => liftTouch(e, false));
  video.addEventListener('pointercancel', (e) => liftTouch(e, true));

  // ---- On-screen keyboard and key bar ----

  const toggle = document.getElementById('keyboard-toggle');
  const keybar = document.getElementById('keybar');
  let keyboardOn = false;
  let latched = 0;

  function showKeyboardControl() {
    toggle.hidden = false;
    core.emit('view');
  }
  if (touchPage) showKeyboardControl();

  function showLatch() {
    for (const b of keybar.querySelectorAll('[data-modifier]')) {
      b.setAttribute('aria-pressed', String((latched & Number(b.dataset.modifier)) !== 0));
    }
  }
  core.takeLatchedModifiers = () => {
    const bits = latched;
    if (bits) {
      latched = 0;
      showLatch();
    }
    return bits;
  };

  // The key bar rides on top of the on-screen keyboard where the browser only shrinks the visual viewport, and
  // the picture makes room for it.
  function placeKeybar() {
    const vv = window.visualViewport;
    const covered = vv ? Math.max(0, window.innerHeight - (vv.offsetTop + vv.height)) : 0;
    keybar.style.bottom = covered + 'px';
    core.stage.style.bottom = keyboardOn ? (covered + keybar.offsetHeight) + 'px' : '';
    applyView();
  }
  if (window.visualViewport) {
    visualViewport.addEventListener('resize', placeKeybar);
    visualViewport.addEventListener('scroll', placeKeybar);
  }

  function setKeyboard(on) {
    keyboardOn = on;
    toggle.setAttribute('aria-pressed', String(on));
    keybar.hidden = !on;
    latched = 0;
    showLatch();
    keyboard.setAttribute('inputmode', on ? 'text' : 'none');
    if (on) {
      core.focusKeyboard();
    } else {
      // Refocused with inputmode none: the on-screen keyboard goes, keys of a real keyboard still come.
      keyboard.blur();
      core.focusKeyboard();
    }
    placeKeybar();
  }

  // Pressing a control must not take the focus from the keyboard field (that would put the on-screen keyboard
  // away); the click still comes.
  for (const element of [toggle, keybar]) element.addEventListener('pointerdown', (e) => e.preventDefault());
  toggle.addEventListener('click', () => setKeyboard(!keyboardOn));
  keybar.addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (!button || !core.inputAllowed()) return;
    if (button.dataset.modifier) {
      latched ^= Number(button.dataset.modifier);
      showLatch();
    } else if (button.dataset.key) {
      core.sendChord(button.dataset.key, core.takeLatchedModifiers());
    }
    if (keyboardOn) core.focusKeyboard();
  });
})();
