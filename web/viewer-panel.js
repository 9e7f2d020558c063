// Marrowkite viewer: where the page's controls sit, and the panel's display and session sections. The
// displays are those of the host's status document; the running session moves to another one, and the virtual
// display is added, resized and removed through the host's display routes. The session's frame rate, quality
// cap and pointer drawing are changed while it runs; a frame rate chosen here holds for the next session.
'use strict';

(() => {
  const viewer = window.marrowkiteViewer;
  const core = viewer.internal;
  const {video} = core;

  // ---- Where the controls sit ----

  const toolbar = document.getElementById('toolbar');
  const panel = document.getElementById('transfer');
  const MARGIN = 8;
  const FADE_AFTER_MS = 3000;
  // Over the picture, the faded controls come back when the pointer reaches the top edge of the page (a
  // finger: touches it).
  const REVEAL_MOUSE_PX = 2;
  const REVEAL_TOUCH_PX = 16;
  let overPicture = false;
  let fadeTimer = null;

  // The controls' size laid out across and down; it changes only with the buttons shown.
  let measured = null, measuredFor = -1;
  function toolbarSizes() {
    const shown = toolbar.querySelectorAll('button:not([hidden])').length;
    if (shown !== measuredFor) {
      const measure = (vertical) => {
        toolbar.classList.toggle('vertical', vertical);
        return {width: toolbar.offsetWidth, height: toolbar.offsetHeight};
      };
      measuredFor = shown;
      measured = {across: measure(false), down: measure(true)};
    }
    return measured;
  }

  function setPlace(style, vertical) {
    toolbar.classList.toggle('vertical', vertical);
    for (const side of ['top', 'right', 'bottom', 'left']) toolbar.style[side] = side in style ? style[side] + 'px' : 'auto';
  }

  // Beside the picture when the page has room there (above, to the right, below, to the left, in that order);
  // over its top right corner otherwise. The panel opens next to the controls without covering them.
  function placeControls() {
    const width = document.documentElement.clientWidth, height = document.documentElement.clientHeight;
    const rect = viewer.pictureRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    const {across, down} = toolbarSizes();
    let placed = false;
    overPicture = false;
    if (rect) {
      const bands = {top: rect.top, right: width - rect.left - rect.width, bottom: height - rect.top - rect.height,
                     left: rect.left};
      if (bands.top >= across.height + 2 * MARGIN) {
        setPlace({top: MARGIN, right: MARGIN}, false);
        placed = true;
      } else if (bands.right >= down.width + 2 * MARGIN) {
        setPlace({top: MARGIN, right: (bands.right - down.width) / 2}, true);
        placed = true;
      } else if (bands.bottom >= across.height + 2 * MARGIN) {
        setPlace({bottom: MARGIN, right: MARGIN}, false);
        placed = true;
      } else if (bands.left >= down.width + 2 * MARGIN) {
        setPlace({top: MARGIN, left: (bands.left - down.width) / 2}, true);
        placed = true;
      } else {
        overPicture = true;
      }
    }
    if (!placed) setPlace({top: MARGIN, right: MARGIN}, false);
    const t = toolbar.getBoundingClientRect();
    panel.style.bottom = 'auto';
    if (toolbar.classList.contains('vertical')) {
      panel.style.top = MARGIN + 'px';
      panel.style.right = t.left > width / 2 ? (width - t.left + MARGIN) + 'px' : MARGIN + 'px';
      panel.style.left = t.left > width / 2 ? 'auto' : (t.right + MARGIN) + 'px';
      panel.style.maxHeight = (height - 2 * MARGIN) + 'px';
    } else if (t.top > height / 2) {
      panel.style.top = 'auto';
      panel.style.bottom = (height - t.top + MARGIN) + 'px';
      panel.style.right = MARGIN + 'px';
      panel.style.left = 'auto';
      panel.style.maxHeight = (t.top - 2 * MARGIN) + 'px';
    } else {
      panel.style.top = (t.bottom + MARGIN) + 'px';
      panel.style.right = MARGIN + 'px';
      panel.style.left = 'auto';
      panel.style.maxHeight = (height - t.bottom - 2 * MARGIN) + 'px';
    }
    scheduleFade();
  }

  function scheduleFade() {
    clearTimeout(fadeTimer);
    fadeTimer = null;
    if (!overPicture || !panel.hidden || toolbar.matches(':hover')) {
      toolbar.classList.remove('faded');
      return;
    }
    fadeTimer = setTimeout(() => toolbar.classList.add('faded'), FADE_AFTER_MS);
  }
  function reveal() {
    toolbar.classList.remove('faded');
    scheduleFade();
  }

  document.addEventListener('pointermove', (e) => {
    if (e.pointerType !== 'touch' && overPicture && e.clientY <= REVEAL_MOUSE_PX) reveal();
  });
  // A touch at the top edge while the controls are faded brings them back and is no tap on the host.
  document.addEventListener('pointerdown', (e) => {
    if (e.pointerType !== 'touch' || !toolbar.classList.contains('faded') || e.clientY > REVEAL_TOUCH_PX) return;
    e.preventDefault();
    e.stopPropagation();
    reveal();
  }, true);
  toolbar.addEventListener('pointerleave', scheduleFade);
  toolbar.addEventListener('pointerenter', () => {
    clearTimeout(fadeTimer);
    toolbar.classList.remove('faded');
  });

  // A pinch moves the picture at every touch event; the controls follow once a frame.
  let placing = false;
  function placeSoon() {
    if (placing) return;
    placing = true;
    requestAnimationFrame(() => {
      placing = false;
      placeControls();
    });
  }
  // The touch script's view follows every change of the page's or the picture's size, with or without touch.
  video.addEventListener('loadedmetadata', placeControls);
  core.on('view', placeSoon);
  core.on('panel', (shown) => {
    placeControls();
    if (shown) refreshStatus();
  });
  placeControls();

  // ---- Displays ----

  const list = document.getElementById('display-list');
  const displayStatus = document.getElementById('display-status');
  const virtualWidth = document.getElementById('virtual-width');
  const virtualHeight = document.getElementById('virtual-height');
  const virtualHiDPI = document.getElementById('virtual-hidpi');
  const virtualApply = document.getElementById('virtual-apply');
  const virtualRemove = document.getElementById('virtual-remove');
  let displays = [];
  let busy = false;

  function isDisplay(d) {
    return d && typeof d === 'object' && typeof d.id === 'string' && d.id.length > 0;
  }
  function virtualDisplay() {
    return viewer.findDisplay(displays, 'virtual');
  }
  function displayName(d) {
    return typeof d.name === 'string' && d.name ? d.name : d.id;
  }
  function sizeText(d) {
    return Number.isInteger(d.width) && Number.isInteger(d.height) ? d.width + ' × ' + d.height : '';
  }

  // The id of the display the session shows: the path may name it "main" or "virtual".
  function currentId() {
    const shown = core.display || 'main';
    const d = viewer.findDisplay(displays, shown);
    return d ? d.id : shown;
  }

  function render() {
    const current = currentId();
    const live = !!core.sessionId() && !busy;
    list.replaceChildren(...displays.map((d) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.display = d.id;
      button.textContent = displayName(d) + (d.isVirtual === true ? ' (virtual)' : '');
      button.setAttribute('aria-pressed', String(d.id === current));
      button.disabled = !live || d.id === current;
      button.addEventListener('click', () => switchTo(d));
      const detail = document.createElement('span');
      detail.textContent = sizeText(d);
      item.append(button, detail);
      return item;
    }));
    const v = virtualDisplay();
    virtualApply.textContent = v ? 'Resize' : 'Add';
    virtualRemove.hidden = !v;
    virtualApply.disabled = busy;
    virtualRemove.disabled = busy;
    // A size to start from: the virtual display's own, else this window's (a screen the size of this device).
    if (!virtualWidth.value && !virtualHeight.value) {
      virtualWidth.value = v && Number.isInteger(v.width) ? v.width : Math.round(window.innerWidth);
      virtualHeight.value = v && Number.isInteger(v.height) ? v.height : Math.round(window.innerHeight);
      virtualHiDPI.checked = v ? v.pixelWidth > v.width : (window.devicePixelRatio || 1) > 1;
    }
  }

  function showDisplays(status) {
    displays = status && Array.isArray(status.displays) ? status.displays.filter(isDisplay) : [];
    render();
  }
  core.on('session', (id) => {
    render();
    if (id) refreshStatus();
  });

  async function refreshStatus() {
    try {
      showDisplays(await core.request('GET', '/api/status'));
    } catch (_) {
      // The list stays as it was; the next opening of the panel asks again.
    }
  }

  function say(element, text, isError) {
    core.setStatus(element, text, isError);
  }

  async function run(job) {
    if (busy) return;
    busy = true;
    render();
    try {
      await job();
    } finally {
      busy = false;
      render();
    }
  }

  // The session moves to the display; a reload of the page comes back to it.
  async function moveSession(d) {
    const id = core.sessionId();
    if (!id) throw new core.HostError('The session has ended.', 0, false);
    await core.request('POST', '/api/sessions/' + encodeURIComponent(id) + '/display', {displayId: d.id});
    core.display = d.id;
    history.replaceState(null, '', viewer.displayPath(d.id) + location.search + location.hash);
  }

  function switchTo(d) {
    run(async () => {
      say(displayStatus, 'Switching to ' + displayName(d) + '…', false);
      try {
        await moveSession(d);
        say(displayStatus, 'Showing ' + displayName(d) + '.', false);
      } catch (err) {
        say(displayStatus, err.message, true);
      }
    });
  }

  // The fields as the host reads them: a field that holds no whole number is left out, and the host says what
  // is missing.
  function virtualBody() {
    const body = {hiDPI: virtualHiDPI.checked};
    const width = Number(virtualWidth.value), height = Number(virtualHeight.value);
    if (virtualWidth.value !== '' && Number.isInteger(width)) body.width = width;
    if (virtualHeight.value !== '' && Number.isInteger(height)) body.height = height;
    return body;
  }

  // The outcome is told once the list shows what the host has now.
  virtualApply.addEventListener('click', () => run(async () => {
    const existing = virtualDisplay();
    const body = virtualBody();
    say(displayStatus, existing ? 'Resizing the virtual display…' : 'Adding a virtual display…', false);
    let outcome, failed = false;
    try {
      const doc = existing ? await core.request('POST', '/api/displays/virtual/mode', body)
                           : await core.request('POST', '/api/displays', body);
      const shown = isDisplay(doc) && sizeText(doc) ? ' ' + sizeText(doc) : '';
      outcome = existing ? 'The virtual display is now' + shown + '.' : 'Added the virtual display' + shown + '.';
    } catch (err) {
      outcome = err.message;
      failed = true;
    }
    await refreshStatus();
    say(displayStatus, outcome, failed);
  }));

  // A session that shows the virtual display moves to the main one first, so that it goes on.
  virtualRemove.addEventListener('click', () => run(async () => {
    const v = virtualDisplay();
    let outcome = 'Removed the virtual display.', failed = false;
    try {
      if (v && currentId() === v.id) {
        const main = displays.find((d) => d.primary === true && d.id !== v.id) || displays.find((d) => d.id !== v.id);
        if (main) await moveSession(main);
      }
      await core.request('DELETE', '/api/displays/virtual');
    } catch (err) {
      outcome = err.message;
      failed = true;
    }
    await refreshStatus();
    say(displayStatus, outcome, failed);
  }));

  showDisplays(window.__mkInitialStatus);

  // ---- Session settings ----

  const fpsSelect = document.getElementById('session-fps');
  const bitrateSelect = document.getElementById('session-bitrate');
  const cursorBox = document.getElementById('session-cursor');
  const sessionStatus = document.getElementById('session-status');
  const settings = [fpsSelect, bitrateSelect, cursorBox];

  function enableSettings() {
    const live = !!core.sessionId();
    for (const control of settings) control.disabled = !live;
    if (live && core.fps) fpsSelect.value = String(core.fps);
  }
  core.on('session', enableSettings);
  enableSettings();

  // True once the running session has taken the change; otherwise the control is put back and the page says why.
  async function updateStream(body, done, undo) {
    try {
      const id = core.sessionId();
      if (!id) throw new core.HostError('The session has ended.', 0, false);
      await core.request('POST', '/api/sessions/' + encodeURIComponent(id) + '/stream', body);
      say(sessionStatus, done, false);
      return true;
    } catch (err) {
      undo();
      say(sessionStatus, err.message, true);
      return false;
    }
  }

  fpsSelect.addEventListener('change', () => {
    const fps = Number(fpsSelect.value);
    updateStream({fps}, 'Frame rate set to ' + fps + ' frames per second.', () => {
      fpsSelect.value = String(core.fps);
    }).then((taken) => {
      // Unless another choice came meanwhile.
      if (!taken || fpsSelect.value !== String(fps)) return;
      core.fps = fps;
      core.rememberFps(fps);
    });
  });

  let bitrateShown = bitrateSelect.value;
  bitrateSelect.addEventListener('change', () => {
    const choice = bitrateSelect.value;
    const body = {updateBitrate: true};
    if (choice) body.maxBitrateMbps = Number(choice);
    updateStream(body, 'Quality cap set to ' + (choice || '25') + ' Mbit/s.', () => {
      bitrateSelect.value = bitrateShown;
    }).then((taken) => {
      if (taken) bitrateShown = choice;
    });
  });

  cursorBox.addEventListener('change', () => {
    const show = cursorBox.checked;
    updateStream({showCursor: show},
                 show ? 'The host\'s pointer is drawn into the picture.' : 'The host\'s pointer is left out of the picture.',
                 () => {
                   cursorBox.checked = !show;
                 });
  });
})();
