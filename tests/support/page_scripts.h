#pragma once
// Scripts the browser tests evaluate in the viewer page (Chromium and Firefox alike), kept in one place so
// that every suite reads the page the same way.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mk::test {

// Before the page's own script: every peer connection the page makes is kept in window.__mkPCs.
inline constexpr const char* kRecordPeerConnections = R"JS((() => {
  const Original = window.RTCPeerConnection;
  window.__mkPCs = [];
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    window.__mkPCs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
})();)JS";

// Before the page's own script (after kRecordPeerConnections): every channel the page makes is kept in
// window.__mkChannels, and every message the host sends on one is recorded in arrival order in
// window.__mkInbound (binary ones as "[binary]").
inline constexpr const char* kRecordChannelMessages = R"JS((() => {
  window.__mkInbound = [];
  window.__mkChannels = [];
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...args) {
    const ch = create.apply(this, args);
    window.__mkChannels.push(ch);
    ch.addEventListener('message', (e) => {
      window.__mkInbound.push(typeof e.data === 'string' ? e.data : '[binary]');
    });
    return ch;
  };
})();)JS";

// Without a host session: what the page sends through its tap is recorded in window.__sent (text as text,
// binary as its bytes), and the video element shows a changing 1280x720 canvas of its own, so that the
// picture rectangle is known.
inline constexpr const char* kRecordSentWithCanvasPicture = R"JS(
  window.__sent = [];
  marrowkiteViewer.tap = (label, data) => __sent.push(
      typeof data === 'string' ? {label, text: data} : {label, bytes: Array.from(new Uint8Array(data))});
  const c = document.createElement('canvas');
  c.width = 1280;
  c.height = 720;
  const g = c.getContext('2d');
  let n = 0;
  setInterval(() => { g.fillStyle = (n++ % 2) ? '#204080' : '#802040'; g.fillRect(0, 0, 1280, 720); }, 30);
  document.getElementById('screen').srcObject = c.captureStream(30);
  true
)JS";
// Conditions after kRecordSentWithCanvasPicture: the canvas picture is shown, and the page has said so.
inline constexpr const char* kCanvasPictureShown = "document.getElementById('screen').videoWidth === 1280";
inline constexpr const char* kVideoReadySent = "__sent.some((m) => m.text === 'video-ready')";
// What the page has sent since the last call, taken out of window.__sent.
inline constexpr const char* kTakeSent = "__sent.splice(0)";

// The text of the page's notice.
inline constexpr const char* kNoticeText = "document.getElementById('notice-text').textContent";

// From now on window.__mkNoticeShownAt holds the wall-clock time (Date.now(), ms) at which the page first
// showed its notice with exactly `text`; null until then.
inline std::string watchForNotice(const std::string& text) {
  return "(() => { window.__mkNoticeShownAt = null; const n = document.getElementById('notice'); "
         "const t = document.getElementById('notice-text'); const want = " +
         nlohmann::json(text).dump() +
         "; const look = () => { if (window.__mkNoticeShownAt === null && !n.hidden && t.textContent === want) "
         "window.__mkNoticeShownAt = Date.now(); }; new MutationObserver(look).observe(n, {attributes: true, "
         "childList: true, subtree: true, characterData: true}); look(); return true; })()";
}

// An expression for the rectangle {left, top, width, height}, in viewport CSS pixels, in which the page shows
// its picture now (zoom included); null while the picture's size is unknown.
inline constexpr const char* kShownPicture =
    "((v) => marrowkiteViewer.pictureRect(v.getBoundingClientRect(), v.videoWidth, v.videoHeight))"
    "(document.getElementById('screen'))";

// The viewport point [x, y] at a fraction of the picture as it is shown now.
inline std::string pictureAt(double fx, double fy) {
  return std::string("(() => { const r = ") + kShownPicture + "; return [r.left + " + std::to_string(fx) +
         " * r.width, r.top + " + std::to_string(fy) + " * r.height]; })()";
}

// The viewport point [x, y] at the centre of the first element the CSS selector finds.
inline std::string centreOf(const std::string& selector) {
  return "(() => { const b = document.querySelector(" + nlohmann::json(selector).dump() +
         ").getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; })()";
}

// Whether the element with that id says exactly `text`.
inline std::string textIs(const std::string& id, const std::string& text) {
  return "document.getElementById(" + nlohmann::json(id).dump() + ").textContent === " + nlohmann::json(text).dump();
}

// The parameters of Chromium's Input.dispatchDragEvent ("dragEnter", "dragOver", "drop", "dragCancel") for a
// drag of these local files at a viewport point.
inline nlohmann::json fileDrag(const std::string& type, double x, double y, const std::vector<std::string>& files) {
  const nlohmann::json data = {{"items", nlohmann::json::array()}, {"files", files}, {"dragOperationsMask", 1}};
  return {{"type", type}, {"x", x}, {"y", y}, {"data", data}};
}

// Whether the picture has the aspect ratio width:height.
inline std::string pictureHasAspect(int width, int height) {
  return "(() => { const v = document.getElementById('screen'); return v.videoWidth * " + std::to_string(height) +
         " === v.videoHeight * " + std::to_string(width) + "; })()";
}

}  // namespace mk::test
