// Marrowkite viewer: one viewing session with the host that served this page. The picture fills the window;
// pointer, wheel and keys go back over two data channels: "mouse" (unordered, no retransmission) carries
// pointer moves, which are sequence-numbered so that a late one is dropped by the host; "input" (ordered,
// reliable) carries everything else.
//
// This file is the core: the session, desktop input, clipboard and files. viewer-touch.js (gestures, zoom,
// on-screen keyboard) and viewer-panel.js (controls, displays, session settings) build on what it shares in
// marrowkiteViewer.internal; the session starts once every script of the page has run.
'use strict';

(() => {
  const FRAME_RATES = [30, 60, 90, 120];
  const DEFAULT_FPS = 30;
  // The frame rate chosen in the page, for the sessions after this one.
  const FPS_STORAGE_KEY = 'marrowkite.fps';
  // Decoding counts as stalled when frames stop rising for this long while packets keep arriving.
  const STALL_MS = 2000;
  const STATS_INTERVAL_MS = 1000;
  const ICE_GATHER_LIMIT_MS = 3000;

  // ---- Input encoding ----

  const OP_MOVE = 1, OP_BUTTON_DOWN = 2, OP_BUTTON_UP = 3, OP_WHEEL = 4, OP_KEY_DOWN = 5, OP_KEY_UP = 6;
  const WHEEL_PIXELS = 1, WHEEL_POSITION = 2;

  // The keys the host knows by their physical position; anything else that produces a character is typed as
  // text.
  const KEY_CODES = new Set([
    'KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyH', 'KeyG', 'KeyZ', 'KeyX', 'KeyC', 'KeyV', 'IntlBackslash', 'KeyB',
    'KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyY', 'KeyT', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit6', 'Digit5',
    'Equal', 'Digit9', 'Digit7', 'Minus', 'Digit8', 'Digit0', 'BracketRight', 'KeyO', 'KeyU', 'BracketLeft',
    'KeyI', 'KeyP', 'Enter', 'KeyL', 'KeyJ', 'Quote', 'KeyK', 'Semicolon', 'Backslash', 'Comma', 'Slash',
    'KeyN', 'KeyM', 'Period', 'Tab', 'Space', 'Backquote', 'Backspace', 'Escape', 'MetaRight', 'MetaLeft',
    'ShiftLeft', 'CapsLock', 'AltLeft', 'ControlLeft', 'ShiftRight', 'AltRight', 'ControlRight', 'Fn', 'F17',
    'NumpadDecimal', 'NumpadMultiply', 'NumpadAdd', 'NumLock', 'AudioVolumeUp', 'AudioVolumeDown',
    'AudioVolumeMute', 'NumpadDivide', 'NumpadEnter', 'NumpadSubtract', 'F18', 'F19', 'NumpadEqual',
    'Numpad0', 'Numpad1', 'Numpad2', 'Numpad3', 'Numpad4', 'Numpad5', 'Numpad6', 'Numpad7', 'F20', 'Numpad8',
    'Numpad9', 'IntlYen', 'IntlRo', 'NumpadComma', 'F5', 'F6', 'F7', 'F3', 'F8', 'F9', 'Lang2', 'F11', 'Lang1',
    'F13', 'F16', 'F14', 'F10', 'F12', 'F15', 'Insert', 'Help', 'Home', 'PageUp', 'Delete', 'F4', 'End', 'F2',
    'PageDown', 'F1', 'ArrowLeft', 'ArrowRight', 'ArrowDown', 'ArrowUp',
  ]);

  // Keys that on-screen keyboards report by name only (an empty or unknown code).
  const NAMED_KEYS = new Set(['Enter', 'Backspace', 'Tab', 'Escape', 'Delete', 'Home', 'End', 'PageUp', 'PageDown',
                              'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown']);

  // The key of the US layout that types a character, and whether it needs Shift; null for any other character.
  const US_UNSHIFTED = {' ': 'Space', '-': 'Minus', '=': 'Equal', '[': 'BracketLeft', ']': 'BracketRight',
                        '\\': 'Backslash', ';': 'Semicolon', "'": 'Quote', ',': 'Comma', '.': 'Period', '/': 'Slash',
                        '`': 'Backquote', '\n': 'Enter', '\t': 'Tab'};
  const US_SHIFTED = {'!': 'Digit1', '@': 'Digit2', '#': 'Digit3', '$': 'Digit4', '%': 'Digit5', '^': 'Digit6',
                      '&': 'Digit7', '*': 'Digit8', '(': 'Digit9', ')': 'Digit0', '_': 'Minus', '+': 'Equal',
                      '{': 'BracketLeft', '}': 'BracketRight', '|': 'Backslash', ':': 'Semicolon', '"': 'Quote',
                      '<': 'Comma', '>': 'Period', '?': 'Slash', '~': 'Backquote'};
  function keyForCharacter(ch) {
    if (/^[a-z]$/.test(ch)) return {code: 'Key' + ch.toUpperCase(), shift: false};
    if (/^[A-Z]$/.test(ch)) return {code: 'Key' + ch, shift: true};
    if (/^[0-9]$/.test(ch)) return {code: 'Digit' + ch, shift: false};
    if (Object.prototype.hasOwnProperty.call(US_UNSHIFTED, ch)) return {code: US_UNSHIFTED[ch], shift: false};
    if (Object.prototype.hasOwnProperty.call(US_SHIFTED, ch)) return {code: US_SHIFTED[ch], shift: true};
    return null;
  }

  // The modifier keys pressed around a key for the modifier bits (Caps Lock is a state, not pressed).
  const MODIFIER_KEYS = [[1, 'ShiftLeft'], [2, 'ControlLeft'], [4, 'AltLeft'], [8, 'MetaLeft']];

  // Shift 1, Control 2, Alt 4, Meta 8, Caps Lock 16.
  function modifierBits(e) {
    let bits = 0;
    if (e.shiftKey) bits |= 1;
    if (e.ctrlKey) bits |= 2;
    if (e.altKey) bits |= 4;
    if (e.metaKey) bits |= 8;
    if (e.getModifierState && e.getModifierState('CapsLock')) bits |= 16;
    return bits;
  }

  // A normalised coordinate as the unsigned 16-bit fraction of 65535; NaN counts as 0.
  function unit16(v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 65535;
    return Math.round(v * 65535);
  }

  function encodeMove(mods, x, y, seq) {
    const b = new DataView(new ArrayBuffer(10));
    b.setUint8(0, OP_MOVE);
    b.setUint8(1, mods & 0xff);
    b.setUint16(2, unit16(x), true);
    b.setUint16(4, unit16(y), true);
    b.setUint32(6, seq >>> 0, true);
    return new Uint8Array(b.buffer);
  }

  function encodeButton(pressed, mods, button, x, y, seq) {
    const b = new DataView(new ArrayBuffer(11));
    b.setUint8(0, pressed ? OP_BUTTON_DOWN : OP_BUTTON_UP);
    b.setUint8(1, mods & 0xff);
    b.setUint8(2, button & 0xff);
    b.setUint16(3, unit16(x), true);
    b.setUint16(5, unit16(y), true);
    b.setUint32(7, seq >>> 0, true);
    return new Uint8Array(b.buffer);
  }

  // position: {x, y} normalised, or null to scroll wherever the pointer last was.
  function encodeWheel(mods, pixels, position, dx, dy) {
    const b = new DataView(new ArrayBuffer(15));
    b.setUint8(0, OP_WHEEL);
    b.setUint8(1, mods & 0xff);
    b.setUint8(2, (pixels ? WHEEL_PIXELS : 0) | (position ? WHEEL_POSITION : 0));
    b.setUint16(3, position ? unit16(position.x) : 0, true);
    b.setUint16(5, position ? unit16(position.y) : 0, true);
    b.setFloat32(7, Number.isFinite(dx) ? dx : 0, true);
    b.setFloat32(11, Number.isFinite(dy) ? dy : 0, true);
    return new Uint8Array(b.buffer);
  }

  // null for a code the message cannot carry (empty, or longer than 255 bytes).
  function encodeKey(pressed, mods, repeat, code) {
    const name = new TextEncoder().encode(String(code));
    if (name.length < 1 || name.length > 255) return null;
    const out = new Uint8Array(4 + name.length);
    out[0] = pressed ? OP_KEY_DOWN : OP_KEY_UP;
    out[1] = mods & 0xff;
    out[2] = repeat ? 1 : 0;
    out[3] = name.length;
    out.set(name, 4);
    return out;
  }

  function textMessage(text) {
    return JSON.stringify({type: 'text', text: String(text)});
  }

  // The rectangle, in client coordinates, that the picture occupies inside an element showing it with
  // object-fit: contain; null while the picture's size is unknown.
  function pictureRect(box, videoWidth, videoHeight) {
    if (!(videoWidth > 0 && videoHeight > 0 && box.width > 0 && box.height > 0)) return null;
    const scale = Math.min(box.width / videoWidth, box.height / videoHeight);
    const width = videoWidth * scale, height = videoHeight * scale;
    return {left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height};
  }

  // The point relative to the picture, each coordinate clamped to [0, 1]; null outside a known picture.
  function normalisedPoint(rect, clientX, clientY) {
    if (!rect) return null;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return {x: clamp((clientX - rect.left) / rect.width), y: clamp((clientY - rect.top) / rect.height)};
  }

  // Sequence numbers for pointer messages: 1, 2, ... wrapping past 2^32 - 1 to 1 (0 means "none").
  function makeSequence() {
    let last = 0;
    return () => {
      last = (last + 1) >>> 0;
      if (last === 0) last = 1;
      return last;
    };
  }

  // Watches video statistics. observe() is fed (time in ms, framesDecoded, packetsReceived) and answers true
  // when a keyframe should be asked for: packets have been arriving but no frame has been decoded for stallMs,
  // and no request has been made during the last stallMs.
  function makeStallWatch(stallMs) {
    let started = false, lastFrames = 0, lastPackets = 0, progressAt = 0, requestedAt = null;
    return {
      observe(now, frames, packets) {
        if (!started) {
          started = true;
          lastFrames = frames;
          lastPackets = packets;
          progressAt = now;
          return false;
        }
        if (frames > lastFrames) {
          progressAt = now;
          requestedAt = null;
        }
        const arriving = packets > lastPackets;
        lastFrames = frames;
        lastPackets = packets;
        if (!arriving || now - progressAt < stallMs) return false;
        if (requestedAt !== null && now - requestedAt < stallMs) return false;
        requestedAt = now;
        return true;
      },
    };
  }

  // ---- Page ----

  const api = {
    modifierBits, encodeMove, encodeButton, encodeWheel, encodeKey, textMessage, pictureRect, normalisedPoint,
    makeSequence, makeStallWatch, findDisplay, displayPath, keyCodes: KEY_CODES,
    // Sees every outgoing data-channel message (label, data) before it is sent.
    tap: null,
  };
  window.marrowkiteViewer = api;

  // What the page's other scripts build on. Events: "session" (the session id once the host answered, null
  // once the session ended), "view" (the picture moved or changed size), "panel" (shown or not).
  const listeners = {};
  const internal = {
    on(name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
    },
    emit(name, ...args) {
      for (const fn of listeners[name] || []) {
        try {
          fn(...args);
        } catch (err) {
          console.error(err);
        }
      }
    },
    // Modifier bits that the page holds for the next key (the touch key bar), given out once; set by the touch
    // script.
    takeLatchedModifiers: () => 0,
    // Whether the page shows a zoomable picture for a touch screen; set by the touch script.
    isTouchPage: () => false,
  };
  api.internal = internal;

  const stage = document.getElementById('stage');
  const keyboard = document.getElementById('keyboard');
  const video = document.getElementById('screen');
  const sound = document.getElementById('sound');
  const notice = document.getElementById('notice');
  const noticeText = document.getElementById('notice-text');
  const retry = document.getElementById('retry');
  const authForm = document.getElementById('auth');
  const passcodeInput = document.getElementById('passcode');
  const authError = document.getElementById('auth-error');

  const channels = {input: null, mouse: null};
  let pc = null;
  let sessionId = null;
  let ended = false;

  function send(label, data) {
    if (api.tap) api.tap(label, data);
    const ch = channels[label];
    if (ch && ch.readyState === 'open') {
      try {
        ch.send(data);
      } catch (_) {
        // A full or closing channel loses this one message; input goes on with the next.
      }
    }
  }

  function showNotice(text, isError, canRetry) {
    noticeText.textContent = text;
    notice.classList.toggle('error', !!isError);
    retry.hidden = !canRetry;
    notice.hidden = false;
  }
  function hideNotice() {
    notice.hidden = true;
  }
  retry.addEventListener('click', () => location.reload());

  class HostError extends Error {
    constructor(message, status, authRequired) {
      super(message);
      this.status = status;
      this.authRequired = authRequired;
    }
  }

  // A same-origin JSON request; the browser adds the page's Origin to every state-changing one.
  async function request(method, path, body) {
    const init = {method, credentials: 'same-origin', headers: {}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (_) {
      throw new HostError('The host cannot be reached.', 0, false);
    }
    let doc = null;
    try {
      doc = await res.json();
    } catch (_) {
      doc = null;
    }
    if (!res.ok) {
      const message = doc && typeof doc.error === 'string' ? doc.error : 'The host answered ' + res.status + '.';
      throw new HostError(message, res.status, !!(doc && doc.authRequired === true));
    }
    return doc || {};
  }

  // Shows the passcode form until the host accepts a passcode.
  function askPasscode(message) {
    hideNotice();
    authError.textContent = message || '';
    authForm.hidden = false;
    passcodeInput.value = '';
    passcodeInput.focus();
    return new Promise((resolve) => {
      const onSubmit = async (e) => {
        e.preventDefault();
        const token = passcodeInput.value.trim();
        if (!token) return;
        authError.textContent = '';
        try {
          await request('POST', '/api/auth', {token});
        } catch (err) {
          authError.textContent = err.message;
          passcodeInput.select();
          return;
        }
        authForm.removeEventListener('submit', onSubmit);
        authForm.hidden = true;
        passcodeInput.value = '';
        focusKeyboard();
        resolve();
      };
      authForm.addEventListener('submit', onSubmit);
    });
  }

  // A request that a Direct Network viewer may first have to log in for.
  async function requestWithLogin(method, path, body) {
    for (;;) {
      try {
        return await request(method, path, body);
      } catch (err) {
        if (!(err instanceof HostError) || !err.authRequired) throw err;
        await askPasscode(err.status === 401 && err.message === 'Authentication required.' ? '' : err.message);
      }
    }
  }

  // The frame rate in the address (a link may carry one), else the one last chosen in the page, else the default.
  function queryFps(params) {
    const fps = Number(params.get('fps'));
    if (FRAME_RATES.includes(fps)) return fps;
    let stored = NaN;
    try {
      stored = Number(localStorage.getItem(FPS_STORAGE_KEY));
    } catch (_) {
      // Storage may be switched off; the default stands.
    }
    return FRAME_RATES.includes(stored) ? stored : DEFAULT_FPS;
  }

  // Remembers a frame rate chosen in the page for the next session, in storage and in the address (which would
  // otherwise win on a reload).
  function rememberFps(fps) {
    try {
      localStorage.setItem(FPS_STORAGE_KEY, String(fps));
    } catch (_) {
      // Without storage the choice still holds for this session.
    }
    const params = new URLSearchParams(location.search);
    if (params.has('fps')) {
      params.set('fps', String(fps));
      history.replaceState(null, '', location.pathname + '?' + params.toString() + location.hash);
    }
  }

  // The display a key names among those of a status document: "main" the primary one, "virtual" the virtual
  // one, anything else the one of that id; null when there is none.
  function findDisplay(displays, key) {
    return (Array.isArray(displays) ? displays : []).find((d) => d && (key === 'main' ? d.primary === true
        : key === 'virtual' ? d.isVirtual === true : d.id === key)) || null;
  }

  // The page's path for a display; displayFromPath reads it back.
  function displayPath(key) {
    return '/display/' + encodeURIComponent(key);
  }

  // The display named in the path (/display/<id>), else the main display.
  function displayFromPath(pathname) {
    const prefix = '/display/';
    if (!pathname.startsWith(prefix)) return 'main';
    const rest = pathname.slice(prefix.length).replace(/\/+$/, '');
    if (!rest) return 'main';
    try {
      return decodeURIComponent(rest);
    } catch (_) {
      return rest;
    }
  }

  function preferredCodec() {
    const caps = window.RTCRtpReceiver && RTCRtpReceiver.getCapabilities
        ? RTCRtpReceiver.getCapabilities('video') : null;
    const h265 = caps && caps.codecs.some((c) => /^video\/(H265|HEVC)$/i.test(c.mimeType));
    return h265 ? 'H265' : 'H264';
  }

  // A zoomable picture on a touch screen wants the longer side of the screen both ways: the device turns, and a
  // zoomed picture shows more of the host's pixels.
  function offerBody(sdp) {
    const params = new URLSearchParams(location.search);
    const dpr = window.devicePixelRatio || 1;
    const longSide = Math.max(screen.width, screen.height);
    const width = internal.isTouchPage() ? longSide : screen.width;
    const height = internal.isTouchPage() ? longSide : screen.height;
    return {
      sdp,
      displayID: displayFromPath(location.pathname),
      fps: queryFps(params),
      audio: true,
      showCursor: false,
      codec: 'auto',
      preferredCodec: preferredCodec(),
      maxWidth: Math.max(1, Math.round(width * dpr)),
      maxHeight: Math.max(1, Math.round(height * dpr)),
    };
  }

  function gatheringComplete(conn) {
    if (conn.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ICE_GATHER_LIMIT_MS);
      conn.addEventListener('icegatheringstatechange', () => {
        if (conn.iceGatheringState === 'complete') {
          clearTimeout(timer);
          resolve();
        }
      });
    });
  }

  // Why the host ended the session, as its last message says.
  const SESSION_END_TEXTS = {
    'ended-by-host': 'The host ended this session.',
    'display-removed': 'The display you were viewing was removed.',
  };

  function onHostMessage(data) {
    if (typeof data !== 'string') return;
    if (data === 'direction-switched') {
      endSession('The other device is now viewing this one.', false);
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data);
    } catch (_) {
      return;
    }
    if (msg && msg.type === 'session-ended') {
      endSession(SESSION_END_TEXTS[msg.reason] || 'The session has ended.', false);
      return;
    }
    if (msg && msg.type === 'cursor-shape' && typeof msg.cursor === 'string' && /^[a-z-]+$/.test(msg.cursor)) {
      video.style.cursor = msg.cursor;
    }
    if (msg && typeof msg.type === 'string' && msg.type.startsWith('clipboard-')) onClipboardNotice(msg);
  }

  // The first picture: the notice goes and the host hears "video-ready" once, as soon as the input channel
  // can carry it (the picture may come before the channel opens).
  let firstFrameSeen = false;
  function firstFrame() {
    if (firstFrameSeen || ended) return;
    firstFrameSeen = true;
    hideNotice();
    const ch = channels.input;
    if (ch && ch.readyState !== 'open') ch.addEventListener('open', () => send('input', 'video-ready'), {once: true});
    else send('input', 'video-ready');
  }

  function watchFirstFrame() {
    if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(firstFrame);
    video.addEventListener('loadeddata', firstFrame, {once: true});
    video.addEventListener('playing', firstFrame, {once: true});
  }

  function watchDecoding() {
    const watch = makeStallWatch(STALL_MS);
    const timer = setInterval(async () => {
      if (ended || !pc) {
        clearInterval(timer);
        return;
      }
      let frames = null, packets = null;
      try {
        (await pc.getStats()).forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') {
            frames = s.framesDecoded || 0;
            packets = s.packetsReceived || 0;
          }
        });
      } catch (_) {
        return;
      }
      // A page that is hidden or not composited presents no frame to the video element's callbacks; a decoded
      // picture counts as the first one all the same.
      if (frames > 0) firstFrame();
      if (frames !== null && watch.observe(performance.now(), frames, packets)) send('input', 'request-keyframe');
    }, STATS_INTERVAL_MS);
  }

  function deleteSession() {
    if (!sessionId) return;
    const id = sessionId;
    sessionId = null;
    // keepalive lets the request outlive the page.
    fetch('/api/sessions/' + encodeURIComponent(id), {method: 'DELETE', keepalive: true, credentials: 'same-origin'})
        .catch(() => {});
  }

  function endSession(message, isError) {
    if (ended) return;
    ended = true;
    releaseKeys();
    deleteSession();
    if (pc) pc.close();
    showNotice(message, isError, true);
    internal.emit('session', null);
  }

  async function start() {
    const params = new URLSearchParams(location.search);
    if (params.has('token')) {
      // The host has set its login cookie by now; the token does not belong in the address bar or history.
      params.delete('token');
      const query = params.toString();
      history.replaceState(null, '', location.pathname + (query ? '?' + query : '') + location.hash);
    }
    const status = window.__mkInitialStatus;
    if (status && typeof status.name === 'string') document.title = status.name + ' – Marrowkite';
    showNotice('Connecting…', false, false);

    pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.addTransceiver('audio', {direction: 'recvonly'});
    channels.input = pc.createDataChannel('input', {ordered: true});
    channels.mouse = pc.createDataChannel('mouse', {ordered: false, maxRetransmits: 0});
    for (const ch of [channels.input, channels.mouse]) {
      ch.binaryType = 'arraybuffer';
      ch.onmessage = (e) => onHostMessage(e.data);
    }
    // Picture and sound play in separate elements: a sound track that carries nothing (no sound on the host)
    // must not hold the picture back.
    pc.ontrack = (e) => {
      const element = e.track.kind === 'audio' ? sound : video;
      const stream = element.srcObject || new MediaStream();
      stream.addTrack(e.track);
      if (element.srcObject !== stream) element.srcObject = stream;
      element.play().catch(() => {});
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed') endSession('The connection to the host was lost.', true);
    };
    // The host closes the channels when it ends the session.
    channels.input.onclose = () => endSession('The session has ended.', false);

    await pc.setLocalDescription(await pc.createOffer());
    await gatheringComplete(pc);
    const body = offerBody(pc.localDescription.sdp);
    // The level the decoder really handles (offer_level.js); the local description stays as the browser wrote it.
    if (window.marrowkiteOfferLevel) {
      Object.assign(body, await marrowkiteOfferLevel.declareDecoderLevels(body, window.__mkInitialStatus));
    }
    const answer = await requestWithLogin('POST', '/api/offer', body);
    if (ended) return;
    if (typeof answer.sessionID !== 'string' || typeof answer.sdp !== 'string') {
      throw new HostError('The host gave an unusable answer.', 0, false);
    }
    sessionId = answer.sessionID;
    internal.display = body.displayID;
    internal.fps = body.fps;
    await pc.setRemoteDescription({type: 'answer', sdp: answer.sdp});
    showNotice('Waiting for the picture…', false, false);
    watchFirstFrame();
    watchDecoding();
    internal.emit('session', sessionId);
    // The host announces only the copies made from now on.
    fetchHostText().catch(() => {});
  }

  // ---- Input ----

  const nextSeq = makeSequence();
  const keysDown = new Set();

  function pointAt(e) {
    return normalisedPoint(pictureRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight),
                           e.clientX, e.clientY);
  }

  function focusKeyboard() {
    keyboard.focus({preventScroll: true});
  }

  function inputAllowed() {
    return !ended && authForm.hidden;
  }

  // Sound may start only after a user gesture.
  function unmute() {
    if (sound.muted) {
      sound.muted = false;
      sound.play().catch(() => {});
    }
  }

  // Touch is gestures (viewer-touch.js); a mouse or a pen is the host's pointer.
  video.addEventListener('pointermove', (e) => {
    if (!inputAllowed() || e.pointerType === 'touch') return;
    const p = pointAt(e);
    if (p) send('mouse', encodeMove(modifierBits(e), p.x, p.y, nextSeq()));
  });

  video.addEventListener('pointerdown', (e) => {
    if (!inputAllowed() || e.pointerType === 'touch') return;
    e.preventDefault();
    focusKeyboard();
    unmute();
    const p = pointAt(e);
    if (!p || e.button < 0 || e.button > 4) return;
    try {
      video.setPointerCapture(e.pointerId);
    } catch (_) {
      // The pointer is gone already; the press still counts.
    }
    send('input', encodeButton(true, modifierBits(e), e.button, p.x, p.y, nextSeq()));
  });

  video.addEventListener('pointerup', (e) => {
    if (!inputAllowed() || e.pointerType === 'touch') return;
    e.preventDefault();
    const p = pointAt(e);
    if (!p || e.button < 0 || e.button > 4) return;
    send('input', encodeButton(false, modifierBits(e), e.button, p.x, p.y, nextSeq()));
  });

  video.addEventListener('contextmenu', (e) => e.preventDefault());

  video.addEventListener('wheel', (e) => {
    if (!inputAllowed()) return;
    e.preventDefault();
    const p = pointAt(e);
    send('input', encodeWheel(modifierBits(e), e.deltaMode === WheelEvent.DOM_DELTA_PIXEL, p, e.deltaX, e.deltaY));
  }, {passive: false});

  // A single user-perceived character, for keys the host does not know by position.
  function typedCharacter(e) {
    if (e.ctrlKey || e.metaKey || typeof e.key !== 'string' || e.key.length === 0) return null;
    const clusters = window.Intl && Intl.Segmenter
        ? Array.from(new Intl.Segmenter().segment(e.key)).length : Array.from(e.key).length;
    return clusters === 1 ? e.key : null;
  }

  // A key pressed and released at once with modifier keys held around it: what a shortcut from the touch key
  // bar, or a key typed while modifiers are held there, becomes.
  function sendChord(code, bits) {
    const held = MODIFIER_KEYS.filter(([bit, key]) => (bits & bit) && key !== code);
    let mods = bits & 16;
    for (const [bit, key] of held) {
      mods |= bit;
      send('input', encodeKey(true, mods, false, key));
    }
    send('input', encodeKey(true, bits, false, code));
    send('input', encodeKey(false, bits, false, code));
    for (const [bit, key] of held.reverse()) {
      mods &= ~bit;
      send('input', encodeKey(false, mods, false, key));
    }
  }

  // Text from the keyboard field or a key without a position: the first character takes the modifiers held on
  // the key bar, when it has a key of its own.
  function sendText(text) {
    const latched = internal.takeLatchedModifiers();
    if (latched) {
      const first = Array.from(text)[0];
      const key = keyForCharacter(first);
      if (key) {
        sendChord(key.code, latched | (key.shift ? 1 : 0));
        text = text.slice(first.length);
      }
    }
    if (text.length > 0) send('input', textMessage(text));
  }

  // The position the host knows a key by: its code, else (on-screen keyboards) the name of a key that has one.
  function keyCodeOf(e) {
    if (KEY_CODES.has(e.code)) return e.code;
    if (NAMED_KEYS.has(e.key)) return e.key;
    return null;
  }

  stage.addEventListener('keydown', (e) => {
    // Keys that an input method takes are its own; what it commits arrives as text below.
    if (!inputAllowed() || e.isComposing || e.keyCode === 229 || e.key === 'Process') return;
    unmute();
    if (e.code === 'KeyV' && (e.ctrlKey || e.metaKey) && !e.altKey && !e.repeat) {
      // Not prevented: the browser's paste must happen, and it reaches the host's clipboard before the key
      // that pastes there.
      deferPasteKey(modifierBits(e));
      return;
    }
    const code = keyCodeOf(e);
    if (code) {
      const latched = internal.takeLatchedModifiers();
      if (latched) {
        e.preventDefault();
        sendChord(code, latched | modifierBits(e));
        return;
      }
      const msg = encodeKey(true, modifierBits(e), e.repeat, code);
      if (!msg) return;
      e.preventDefault();
      keysDown.add(code);
      send('input', msg);
      return;
    }
    const ch = typedCharacter(e);
    if (ch !== null) {
      e.preventDefault();
      sendText(ch);
    }
  });

  // A paste key waits for the browser's paste (or 400 ms) before it goes to the host.
  let pendingPaste = null;
  function deferPasteKey(mods) {
    if (pendingPaste) clearTimeout(pendingPaste.timer);
    pendingPaste = {mods, released: false, timer: setTimeout(flushPasteKey, 400)};
  }
  function flushPasteKey() {
    const p = pendingPaste;
    if (!p) return;
    pendingPaste = null;
    clearTimeout(p.timer);
    const down = encodeKey(true, p.mods, false, 'KeyV');
    if (!down || ended) return;
    send('input', down);
    keysDown.add('KeyV');
    if (p.released) {
      keysDown.delete('KeyV');
      send('input', encodeKey(false, p.mods, false, 'KeyV'));
    }
  }

  stage.addEventListener('keyup', (e) => {
    if (pendingPaste && e.code === 'KeyV') {
      pendingPaste.released = true;
      return;
    }
    // Only a release of what the host saw pressed: not one of a key an input method took.
    const code = keyCodeOf(e);
    if (!inputAllowed() || !keysDown.has(code)) return;
    e.preventDefault();
    keysDown.delete(code);
    const msg = encodeKey(false, modifierBits(e), false, code);
    if (msg) send('input', msg);
  });

  // Text that did not come from a key the host knows: what an input method commits. The field is emptied
  // after each piece so that nothing builds up in it.
  function sendWritten(text) {
    keyboard.value = '';
    if (inputAllowed() && typeof text === 'string' && text.length > 0) sendText(text);
  }
  keyboard.addEventListener('compositionend', (e) => sendWritten(e.data));
  keyboard.addEventListener('input', (e) => {
    if (e.isComposing) return;
    if (e.inputType === 'insertText') {
      sendWritten(e.data);
    } else if (e.inputType !== 'insertCompositionText') {
      keyboard.value = '';
    }
  });
  // On-screen keyboards often give no key event for these (only a key code of 229): the edit they would make
  // becomes the key.
  const EDIT_KEYS = {deleteContentBackward: 'Backspace', deleteContentForward: 'Delete', insertLineBreak: 'Enter',
                     insertParagraph: 'Enter'};
  keyboard.addEventListener('beforeinput', (e) => {
    const code = EDIT_KEYS[e.inputType];
    if (!code || e.isComposing || !inputAllowed()) return;
    e.preventDefault();
    sendChord(code, internal.takeLatchedModifiers());
  });

  // Keys held when the page loses the keyboard would otherwise stay down on the host.
  function releaseKeys() {
    for (const code of keysDown) {
      const msg = encodeKey(false, 0, false, code);
      if (msg) send('input', msg);
    }
    keysDown.clear();
  }
  stage.addEventListener('focusout', (e) => {
    if (!stage.contains(e.relatedTarget)) releaseKeys();
  });
  window.addEventListener('blur', releaseKeys);

  window.addEventListener('pagehide', () => {
    ended = true;
    deleteSession();
    if (pc) pc.close();
  });

  // ---- Clipboard and files ----

  const MAX_HOST_FILES = 8;
  const transferToggle = document.getElementById('transfer-toggle');
  const transferPanel = document.getElementById('transfer');
  const hostClip = document.getElementById('host-clip');
  const hostClipText = document.getElementById('host-clip-text');
  const hostClipCopy = document.getElementById('host-clip-copy');
  const hostClipRich = document.getElementById('host-clip-rich');
  const sendClipText = document.getElementById('send-clip-text');
  const sendClip = document.getElementById('send-clip');
  const clipStatus = document.getElementById('clip-status');
  const uploadDestination = document.getElementById('upload-destination');
  const dropZone = document.getElementById('drop-zone');
  const pickFiles = document.getElementById('pick-files');
  const fileInput = document.getElementById('file-input');
  const uploadProgress = document.getElementById('upload-progress');
  const uploadStatus = document.getElementById('upload-status');
  const hostFiles = document.getElementById('host-files');
  const hostFilesEmpty = document.getElementById('host-files-empty');
  const dropOverlay = document.getElementById('drop-overlay');

  // What happens to sent files is also shown over the picture while the panel is closed.
  const toast = document.getElementById('toast');
  const TOAST_MS = 6000;
  let toastTimer = null;
  function setStatus(element, text, isError) {
    element.textContent = text;
    element.classList.toggle('error', !!isError);
    if (element !== uploadStatus || !transferPanel.hidden || !text) return;
    toast.textContent = text;
    toast.classList.toggle('error', !!isError);
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toast.hidden = true;
    }, TOAST_MS);
  }

  function formatSize(bytes) {
    if (!(bytes >= 0)) return '';
    if (bytes < 1000) return bytes + ' B';
    const units = ['kB', 'MB', 'GB', 'TB'];
    let v = bytes, i = -1;
    do {
      v /= 1000;
      i += 1;
    } while (v >= 1000 && i < units.length - 1);
    return (v >= 10 ? Math.round(v) : Math.round(v * 10) / 10) + ' ' + units[i];
  }

  // Closing the panel gives the keyboard back to the host: the button would otherwise keep the focus, take the
  // typing and open the panel again on Space or Enter.
  function showPanel(shown) {
    if (transferPanel.hidden === !shown) return;
    transferPanel.hidden = !shown;
    transferToggle.setAttribute('aria-expanded', String(shown));
    if (!shown) focusKeyboard();
    else toast.hidden = true;
    internal.emit('panel', shown);
  }
  transferToggle.addEventListener('click', () => showPanel(transferPanel.hidden));
  transferPanel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      showPanel(false);
    }
  });

  // Writing to this device's clipboard: the clipboard API where the page is a secure context (it may still
  // want a click); over a plain-http LAN link only a click's copy command can do it.
  async function copyHere(text, byClick) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        setStatus(clipStatus, byClick ? 'Copied.' : 'The host\'s clipboard was copied here.', false);
        return;
      } catch (_) {
        // Not allowed without a click: offered below.
      }
    }
    if (!byClick) {
      setStatus(clipStatus, 'The host copied text: use "Copy here" to take it.', false);
      return;
    }
    hostClipText.focus();
    hostClipText.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (_) {
      copied = false;
    }
    setStatus(clipStatus, copied ? 'Copied.' : 'This browser did not allow copying.', !copied);
  }

  // Clipboard notices so far: what the host's clipboard held when asked is shown only if no newer notice came
  // while the question was on its way.
  let clipboardNotices = 0;
  function showHostText(text) {
    hostClipRich.hidden = true;
    hostClip.hidden = false;
    hostClipText.value = text;
    copyHere(text, false);
  }

  // Shows the text the host's clipboard holds now; a HostError when the host cannot say.
  async function fetchHostText() {
    const asked = clipboardNotices;
    const doc = await request('GET', '/api/clipboard');
    if (asked !== clipboardNotices || ended || typeof doc.text !== 'string' || doc.text.length === 0) return;
    showHostText(doc.text);
  }

  function addHostFile(msg) {
    if (typeof msg.token !== 'string' || typeof msg.name !== 'string') return;
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = '/api/files/download?token=' + encodeURIComponent(msg.token);
    link.download = msg.name;
    link.textContent = msg.name;
    const size = document.createElement('span');
    size.textContent = formatSize(msg.size);
    item.append(link, size);
    hostFiles.prepend(item);
    // The host keeps the eight newest offers; older links would only answer that the file is gone.
    while (hostFiles.children.length > MAX_HOST_FILES) hostFiles.lastElementChild.remove();
    hostFilesEmpty.hidden = true;
    setStatus(clipStatus, 'The host copied a file: ' + msg.name, false);
  }

  async function onClipboardNotice(msg) {
    clipboardNotices += 1;
    if (msg.type === 'clipboard-text' && typeof msg.text === 'string') {
      showHostText(msg.text);
    } else if (msg.type === 'clipboard-text' && msg.fetch === true) {
      try {
        await fetchHostText();
      } catch (err) {
        setStatus(clipStatus, err.message, true);
      }
    } else if (msg.type === 'clipboard-rich') {
      hostClip.hidden = true;
      hostClipRich.hidden = false;
    } else if (msg.type === 'clipboard-file') {
      addHostFile(msg);
    }
  }

  hostClipCopy.addEventListener('click', () => copyHere(hostClipText.value, true));

  async function sendToHostClipboard(body) {
    try {
      await request('POST', '/api/clipboard', body);
      setStatus(clipStatus, 'Sent to the host\'s clipboard.', false);
      return true;
    } catch (err) {
      setStatus(clipStatus, err.message, true);
      return false;
    }
  }

  sendClip.addEventListener('click', () => sendToHostClipboard({text: sendClipText.value}));

  // A paste into the picture goes to the host's clipboard first, then the paste key to the host.
  keyboard.addEventListener('paste', async (e) => {
    if (!inputAllowed() || !e.clipboardData) {
      flushPasteKey();
      return;
    }
    const text = e.clipboardData.getData('text/plain');
    const html = e.clipboardData.getData('text/html');
    if (!text && !html) {
      flushPasteKey();
      return;
    }
    e.preventDefault();
    if (pendingPaste) clearTimeout(pendingPaste.timer);
    const body = {};
    if (text) body.text = text;
    if (html) body.html = html;
    await sendToHostClipboard(body);
    flushPasteKey();
  });

  function newTransferId() {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // Header values travel as percent-encoded UTF-8; the host decodes them.
  function encodePath(path) {
    return path.split('/').map(encodeURIComponent).join('/');
  }

  // Where sent files go: a fixed folder ("downloads", "desktop"), a folder that the host found under a drop
  // ("folder", with its path), or the host's staging folder for the clipboard ("clipboard"). The label is what
  // the user reads.
  function chosenPlace() {
    const option = uploadDestination.selectedOptions[0];
    return {kind: uploadDestination.value, label: option ? option.textContent : uploadDestination.value};
  }

  // One request per file or folder. onProgress gets the bytes of this body sent so far. Staged files always
  // carry the transfer id: it names their folder in the staging area.
  function uploadOne(entry, place, transferId, onProgress) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/files/upload');
      xhr.withCredentials = true;
      xhr.setRequestHeader('X-Destination', place.kind);
      if (place.kind === 'folder') xhr.setRequestHeader('X-Destination-Path', encodePath(place.path));
      xhr.setRequestHeader('X-Filename', encodeURIComponent(entry.name));
      if (entry.relativePath) xhr.setRequestHeader('X-Relative-Path', encodePath(entry.relativePath));
      if (entry.relativePath || place.kind === 'clipboard') xhr.setRequestHeader('X-Transfer-Id', transferId);
      if (entry.isDirectory) xhr.setRequestHeader('X-Entry-Type', 'directory');
      xhr.upload.onprogress = (e) => onProgress(e.loaded);
      xhr.onload = () => {
        let doc = null;
        try {
          doc = JSON.parse(xhr.responseText);
        } catch (_) {
          doc = null;
        }
        if (xhr.status === 200 && doc) resolve(doc);
        else reject(new Error(doc && typeof doc.error === 'string' ? doc.error : 'The host answered ' + xhr.status + '.'));
      };
      xhr.onerror = () => reject(new Error('The upload was cut off.'));
      xhr.send(entry.file || new Blob([]));
    });
  }

  // A file or folder of its own, not something inside a dropped folder.
  function isTopLevel(entry) {
    return !entry.relativePath || !entry.relativePath.includes('/');
  }

  // Sends the entries one after another; gives [{entry, reply}], or fails with the first entry's error, named.
  async function sendEntries(entries, place) {
    const transferId = newTransferId();
    const total = entries.reduce((n, e) => n + (e.file ? e.file.size : 0), 0) || 1;
    let done = 0;
    const results = [];
    uploadProgress.hidden = false;
    uploadProgress.value = 0;
    for (const entry of entries) {
      setStatus(uploadStatus, 'Sending ' + (entry.relativePath || entry.name) + '…', false);
      let reply;
      try {
        reply = await uploadOne(entry, place, transferId, (loaded) => {
          uploadProgress.value = Math.min(1, (done + loaded) / total);
        });
      } catch (err) {
        throw new Error((entry.relativePath || entry.name) + ': ' + err.message);
      }
      results.push({entry, reply});
      done += entry.file ? entry.file.size : 0;
      uploadProgress.value = Math.min(1, done / total);
    }
    uploadProgress.value = 1;
    return results;
  }

  function fileCount(results) {
    const n = results.filter((r) => !r.entry.isDirectory).length;
    return n + (n === 1 ? ' file' : ' files');
  }

  // How many files went where; a name that was taken there is told with the name the host gave instead.
  function landedText(results, place) {
    const top = results.filter((r) => isTopLevel(r.entry));
    const renamed = top.filter((r) => typeof r.reply.name === 'string' && r.reply.name !== r.entry.name)
        .map((r) => r.reply.name);
    if (top.length === 1 && renamed.length === 1) return 'Saved as ' + renamed[0] + ' in ' + place.label;
    const text = 'Sent ' + fileCount(results) + ' to ' + place.label + '.';
    return renamed.length ? text + ' Saved as ' + renamed.join(', ') : text;
  }

  // Uploads run one batch at a time, in the order they were asked for.
  let uploading = Promise.resolve();
  function queueUpload(job) {
    uploading = uploading.then(job).catch((err) => setStatus(uploadStatus, err.message, true));
  }

  async function sendAndSay(entries, place, prefix) {
    const results = await sendEntries(entries, place);
    setStatus(uploadStatus, (prefix || '') + landedText(results, place), false);
  }

  // entries: [{file, name, relativePath, isDirectory}]
  function uploadEntries(entries) {
    if (!entries.length) return;
    const place = chosenPlace();
    queueUpload(() => sendAndSay(entries, place));
  }

  // ---- Dropping onto the picture ----

  // The host's paste shortcut as this system's keyboard has it.
  function shortcutText(shortcut) {
    return typeof shortcut === 'string' && shortcut ? shortcut.replace('⌘', 'Ctrl+') : 'Ctrl+V';
  }

  // The folder a drop target names, or null when it is an application (or nothing usable).
  function placeOfTarget(target) {
    if (!target || typeof target !== 'object') return null;
    const label = typeof target.label === 'string' && target.label ? target.label : null;
    if (target.kind === 'folder' && typeof target.path === 'string' && target.path) {
      return {kind: 'folder', path: target.path, label: label || target.path};
    }
    if (target.kind === 'desktop') return {kind: 'desktop', label: label || 'Desktop'};
    if (target.kind === 'downloads') return {kind: 'downloads', label: label || 'Downloads'};
    return null;
  }

  function dropTargetQuery(point) {
    return {x: point.x, y: point.y, display: internal.display || 'main'};
  }

  // Files dropped onto a window: staged on the host, then dragged into the application under the point (or
  // pasted there). When it takes none of them, they go to the chosen folder after all.
  async function handToApplication(entries, target, point) {
    const label = typeof target.label === 'string' && target.label ? target.label : 'the application';
    const fallBack = (why) => sendAndSay(entries, chosenPlace(), why + ' ');
    let staged;
    try {
      staged = await sendEntries(entries, {kind: 'clipboard', label});
    } catch (err) {
      await fallBack('Could not hand the files to ' + label + ': ' + err.message);
      return;
    }
    const files = staged.filter((r) => isTopLevel(r.entry) && typeof r.reply.path === 'string').map((r) => r.reply.path);
    setStatus(uploadStatus, 'Dropping ' + fileCount(staged) + ' into ' + label + '…', false);
    let outcome;
    try {
      outcome = await request('POST', '/api/clipboard', Object.assign({files, paste: true}, dropTargetQuery(point)));
    } catch (err) {
      await fallBack('Could not hand the files to ' + label + ': ' + err.message);
      return;
    }
    if (outcome.dropped === true) {
      setStatus(uploadStatus, 'Dropped ' + fileCount(staged) + ' into ' + label + '.', false);
    } else if (outcome.pasted === true) {
      setStatus(uploadStatus, 'Pasted ' + fileCount(staged) + ' into ' + label + ' with ' +
                shortcutText(target.pasteShortcut) + '.', false);
    } else if (outcome.pending === true) {
      setStatus(uploadStatus, 'Dropped ' + fileCount(staged) + ' onto ' + label + '; it has not said yet whether it ' +
                'took them.', false);
    } else {
      await fallBack(label + ' did not take the files.');
    }
  }

  // A drop onto the picture goes where it was dropped: the host says what lies under the point.
  function dropOntoPicture(entries, point) {
    if (!entries.length) return;
    queueUpload(async () => {
      setStatus(uploadStatus, 'Looking at what lies under the drop…', false);
      let target = null, why = '';
      try {
        target = await request('POST', '/api/drop-target', dropTargetQuery(point));
      } catch (err) {
        why = err.message + ' ';
      }
      const place = placeOfTarget(target);
      if (place) await sendAndSay(entries, place);
      else if (target && target.kind === 'app') await handToApplication(entries, target, point);
      else await sendAndSay(entries, chosenPlace(), why);
    });
  }

  // The point of the picture under an event, or null outside the picture.
  function pointOnPicture(e) {
    const rect = pictureRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    if (!rect || e.clientX < rect.left || e.clientY < rect.top || e.clientX > rect.left + rect.width ||
        e.clientY > rect.top + rect.height) {
      return null;
    }
    return normalisedPoint(rect, e.clientX, e.clientY);
  }

  // While files are dragged over the picture the overlay says where they would go, asked at most every
  // 300 ms and only where the pointer moved to.
  const dropOverlayText = document.getElementById('drop-overlay-text');
  const DROP_HINT_INTERVAL_MS = 300;
  let hint = {at: 0, x: NaN, y: NaN, seq: 0};
  function dropHintText(target) {
    const place = placeOfTarget(target);
    if (place) return 'Drop to save in ' + place.label;
    if (target && target.kind === 'app' && typeof target.label === 'string') return 'Drop into ' + target.label;
    return 'Drop to send to the host';
  }
  // The point of the picture where files dragged or dropped there would go; null over the panel or beside the
  // picture.
  function dropPoint(e) {
    return sessionId && !transferPanel.contains(e.target) ? pointOnPicture(e) : null;
  }

  function updateDropHint(e) {
    const point = dropPoint(e);
    if (!point) {
      hint.seq += 1;
      dropOverlayText.textContent = 'Drop to save in ' + chosenPlace().label;
      return;
    }
    const now = performance.now();
    if (now - hint.at < DROP_HINT_INTERVAL_MS || (Math.abs(point.x - hint.x) < 0.002 && Math.abs(point.y - hint.y) < 0.002)) {
      return;
    }
    hint = {at: now, x: point.x, y: point.y, seq: hint.seq + 1};
    const seq = hint.seq;
    const q = dropTargetQuery(point);
    request('GET', '/api/drop-target?x=' + q.x + '&y=' + q.y + '&display=' + encodeURIComponent(q.display))
        .then((target) => {
          if (seq === hint.seq) dropOverlayText.textContent = dropHintText(target);
        })
        .catch(() => {});
  }

  function filesAsEntries(files) {
    return Array.from(files, (file) => ({file, name: file.name, relativePath: null, isDirectory: false}));
  }

  // Folders dropped from the desktop: every file and folder under them, with its path inside the drop.
  async function entriesFromDrop(dataTransfer) {
    const roots = [];
    for (const item of Array.from(dataTransfer.items || [])) {
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) roots.push(entry);
    }
    if (!roots.some((e) => e.isDirectory)) return filesAsEntries(dataTransfer.files);
    const out = [];
    const readAll = (reader) => new Promise((resolve, reject) => {
      const all = [];
      const next = () => reader.readEntries((batch) => {
        if (!batch.length) resolve(all);
        else {
          all.push(...batch);
          next();
        }
      }, reject);
      next();
    });
    const walk = async (entry) => {
      const path = entry.fullPath.replace(/^\/+/, '');
      if (entry.isFile) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        out.push({file, name: entry.name, relativePath: path, isDirectory: false});
      } else if (entry.isDirectory) {
        out.push({file: null, name: entry.name, relativePath: path, isDirectory: true});
        for (const child of await readAll(entry.createReader())) await walk(child);
      }
    };
    for (const root of roots) await walk(root);
    return out;
  }

  pickFiles.addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', () => {
    uploadEntries(filesAsEntries(fileInput.files));
    fileInput.value = '';
  });

  function carriesFiles(e) {
    return e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  }
  let dragDepth = 0;
  document.addEventListener('dragenter', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    dragDepth += 1;
    dropOverlay.hidden = false;
  });
  document.addEventListener('dragover', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    dropOverlay.hidden = false;
    updateDropHint(e);
  });
  document.addEventListener('dragleave', () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) dropOverlay.hidden = true;
  });
  // Onto the picture: where it was dropped. Onto the panel (or beside the picture): the chosen folder.
  document.addEventListener('drop', async (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    dragDepth = 0;
    hint.seq += 1;
    dropOverlay.hidden = true;
    if (ended) return;
    // Beside the picture the panel opens to show the chosen folder; onto the picture the files go where they
    // were dropped, and the page says so over it.
    const point = dropPoint(e);
    if (!point) showPanel(true);
    let entries;
    try {
      entries = await entriesFromDrop(e.dataTransfer);
    } catch (_) {
      setStatus(uploadStatus, 'The dropped items could not be read.', true);
      return;
    }
    if (point) dropOntoPicture(entries, point);
    else uploadEntries(entries);
  });
  dropZone.addEventListener('click', (e) => {
    if (e.target === dropZone) fileInput.click();
  });

  api.formatSize = formatSize;

  Object.assign(internal, {
    send, request, HostError, focusKeyboard, inputAllowed, unmute, pointAt, pointOnPicture, sendChord, nextSeq,
    setStatus, rememberFps, keyboard, video, stage,
    sessionId: () => sessionId,
  });

  // After every script of the page has run, so that the others are in place before the session starts.
  function boot() {
    focusKeyboard();
    start().catch((err) => endSession(err && err.message ? err.message : String(err), true));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot, {once: true});
  else boot();
})();
