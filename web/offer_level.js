// Marrowkite viewer: the codec level the page declares in its offer. Browsers offer H.264 at level 3.1, and
// the host keeps its picture within the level it is offered, so a large display would come across scaled down
// although the decoder handles far more. Before the offer goes to the host, each H.264 profile-level-id in the
// text is raised to the lowest level that holds the picture at the requested rate, and an H.265 wish goes
// beside it as "hevcLevel", but only when the browser's Media Capabilities say that it decodes that size at
// that rate smoothly. The browser's own local description is left as it is.
'use strict';

(() => {
  const viewer = window.marrowkiteViewer;

  // Level (times ten), largest frame in macroblocks and macroblocks per second (H.264 Table A-1), in order.
  const H264_LEVELS = [
    [30, 1620, 40500], [31, 3600, 108000], [32, 5120, 216000], [40, 8192, 245760], [41, 8192, 245760],
    [42, 8704, 522240], [50, 22080, 589824], [51, 36864, 983040], [52, 36864, 2073600],
  ];
  // Level id (30 times the level), luma samples per picture and per second (H.265 general tier), in order.
  const HEVC_LEVELS = [
    [90, 552960, 16588800], [93, 983040, 33177600], [120, 2228224, 66846720], [123, 2228224, 133693440],
    [150, 8912896, 267386880], [153, 8912896, 534773760], [156, 8912896, 1069547520],
    [180, 35651584, 1069547520], [183, 35651584, 2139095040], [186, 35651584, 4278190080],
  ];
  // The bitrate asked about: the host's default cap, so that a yes holds for every stream it sends.
  const QUERY_BITRATE = 25000000;
  // A browser that does not answer in this time counts as a no.
  const QUERY_LIMIT_MS = 1500;

  // The lowest level of `table` whose budget, as the host computes it, holds `blocks` per picture at fps; the
  // highest level when none does.
  function lowestLevel(table, blocks, fps) {
    for (const [level, perPicture, perSecond] of table) {
      if (blocks <= Math.min(Math.floor(perSecond / fps), perPicture)) return level;
    }
    return table[table.length - 1][0];
  }

  function h264LevelFor(width, height, fps) {
    return lowestLevel(H264_LEVELS, Math.ceil(width / 16) * Math.ceil(height / 16), fps);
  }

  function hevcLevelFor(width, height, fps) {
    return lowestLevel(HEVC_LEVELS, width * height, fps);
  }

  // The picture the host may send at most: the display's pixel size, scaled down to fit inside the viewer's
  // size cap; the cap itself when the display is not known.
  function pictureSize(status, displayID, maxWidth, maxHeight) {
    const display = viewer.findDisplay(status && status.displays, displayID);
    const w = display ? Number(display.pixelWidth || display.width) : 0;
    const h = display ? Number(display.pixelHeight || display.height) : 0;
    if (!(w > 0 && h > 0)) return {width: maxWidth, height: maxHeight};
    const scale = Math.min(1, maxWidth / w, maxHeight / h);
    return {width: Math.max(2, Math.floor(w * scale)), height: Math.max(2, Math.floor(h * scale))};
  }

  // The video section's formats: payload type -> {codec: 'H264' | 'H265', fmtp: parameter text or null}.
  function videoFormats(sdp) {
    const formats = new Map();
    let inVideo = false;
    for (const line of sdp.split(/\r?\n/)) {
      if (line.startsWith('m=')) inVideo = line.startsWith('m=video ');
      if (!inVideo) continue;
      let m = /^a=rtpmap:(\d+) (H264|H265|HEVC)\/90000/i.exec(line);
      if (m) {
        const f = formats.get(m[1]) || {fmtp: null};
        f.codec = m[2].toUpperCase() === 'H264' ? 'H264' : 'H265';
        formats.set(m[1], f);
        continue;
      }
      m = /^a=fmtp:(\d+) (.*)$/.exec(line);
      if (m) {
        const f = formats.get(m[1]) || {codec: null};
        f.fmtp = m[2];
        formats.set(m[1], f);
      }
    }
    return formats;
  }

  // The value of `key` in fmtp parameters, or null.
  function fmtpValue(fmtp, key) {
    for (const item of (fmtp || '').split(';')) {
      const eq = item.indexOf('=');
      if (eq > 0 && item.slice(0, eq).trim().toLowerCase() === key) return item.slice(eq + 1).trim();
    }
    return null;
  }

  function hex2(n) {
    return n.toString(16).padStart(2, '0');
  }

  // Whether the browser decodes the codec at width x height and fps smoothly: type "webrtc" where the browser
  // knows it, else "media-source" with the matching MP4 codec string.
  async function decodesSmoothly(capabilities, query, width, height, fps) {
    if (!capabilities || typeof capabilities.decodingInfo !== 'function') return false;
    const video = {width, height, framerate: fps, bitrate: QUERY_BITRATE};
    const ask = async () => {
      let info;
      try {
        info = await capabilities.decodingInfo({type: 'webrtc', video: {...video, contentType: query.webrtc}});
      } catch (_) {
        info = await capabilities.decodingInfo({type: 'media-source', video: {...video, contentType: query.mse}});
      }
      return !!(info && info.supported && info.smooth);
    };
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(false), QUERY_LIMIT_MS);
    });
    try {
      return await Promise.race([ask(), late]);
    } catch (_) {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  // The offer text to post and the H.265 wish ("hevcLevel", or undefined): `offer` holds the members the
  // page is about to post ("sdp", "displayID", "fps", "maxWidth", "maxHeight"); `status` is the host's status
  // document when the page has one. Never fails: whatever goes wrong leaves the offer as it was written.
  async function declareDecoderLevels(offer, status, capabilities = navigator.mediaCapabilities) {
    const sdp = offer.sdp;
    try {
      const fps = offer.fps;
      const {width, height} = pictureSize(status, offer.displayID, offer.maxWidth, offer.maxHeight);
      const formats = videoFormats(sdp);
      const h264Needed = h264LevelFor(width, height, fps);
      const hevcNeeded = hevcLevelFor(width, height, fps);

      // One question per H.264 profile (profile and constraint bytes) that is offered below the level needed.
      const profiles = new Map();
      for (const f of formats.values()) {
        const id = f.codec === 'H264' ? fmtpValue(f.fmtp, 'profile-level-id') : null;
        if (!id || !/^[0-9a-f]{6}$/i.test(id) || parseInt(id.slice(4), 16) >= h264Needed) continue;
        const head = id.slice(0, 4).toLowerCase();
        if (!profiles.has(head)) {
          const raised = head + hex2(h264Needed);
          profiles.set(head, decodesSmoothly(capabilities, {
            webrtc: 'video/H264;packetization-mode=1;profile-level-id=' + raised,
            mse: 'video/mp4; codecs="avc1.' + raised + '"',
          }, width, height, fps));
        }
      }
      // An H.265 format that declares a level below the one needed asks for the wish.
      let hevcQuestion = null;
      for (const f of formats.values()) {
        if (f.codec !== 'H265' || hevcQuestion) continue;
        const declared = Number(fmtpValue(f.fmtp, 'max-recv-level-id') || fmtpValue(f.fmtp, 'level-id'));
        if (!(declared > 0) || declared >= hevcNeeded) continue;
        const profile = Number(fmtpValue(f.fmtp, 'profile-id')) === 2 ? 2 : 1;
        hevcQuestion = decodesSmoothly(capabilities, {
          webrtc: 'video/H265;profile-id=' + profile + ';level-id=' + hevcNeeded,
          mse: 'video/mp4; codecs="hvc1.' + profile + '.' + (profile === 2 ? 4 : 6) + '.L' + hevcNeeded + '.B0"',
        }, width, height, fps);
      }

      const smooth = new Map();
      for (const [head, question] of profiles) smooth.set(head, await question);
      const hevcLevel = hevcQuestion && (await hevcQuestion) ? hevcNeeded : undefined;

      let inVideo = false;
      const raised = sdp.split('\n').map((line) => {
        if (line.startsWith('m=')) inVideo = line.startsWith('m=video ');
        const m = inVideo ? /^a=fmtp:(\d+) /.exec(line) : null;
        const f = m ? formats.get(m[1]) : null;
        if (!f || f.codec !== 'H264') return line;
        return line.replace(/(^|[ ;])(profile-level-id=)([0-9a-fA-F]{4})([0-9a-fA-F]{2})(?=[;\s]|$)/i,
            (all, lead, key, head, level) => (parseInt(level, 16) < h264Needed && smooth.get(head.toLowerCase())
                ? lead + key + head + hex2(h264Needed) : all));
      }).join('\n');
      return {sdp: raised, hevcLevel};
    } catch (_) {
      return {sdp, hevcLevel: undefined};
    }
  }

  window.marrowkiteOfferLevel = {declareDecoderLevels};
})();
