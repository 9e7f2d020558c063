#include "viewer_fixture.h"

#include <sstream>
#include <variant>

#include "page_scripts.h"
#include "platform/input_message.h"

namespace mk::test {

using nlohmann::json;

std::string kindOf(const SentMessage& m) {
  if (m.text) {
    auto obj = parseJsonObject(std::span(reinterpret_cast<const uint8_t*>(m.text->data()), m.text->size()));
    if (obj && jsonString(*obj, "type") == "text") return "text " + jsonString(*obj, "text").value_or("");
    return *m.text;
  }
  auto msg = BinaryInputMessage::decode(m.bytes);
  if (!msg) return "undecodable";
  auto mods = [](int bits) { return bits ? " +" + std::to_string(bits) : std::string(); };
  if (std::get_if<BinaryInputMessage::Move>(&msg->value)) return "move";
  if (auto* b = std::get_if<BinaryInputMessage::Button>(&msg->value))
    return std::string(b->pressed ? "down " : "up ") + std::to_string(b->button) + mods(b->modifiers);
  if (std::get_if<BinaryInputMessage::Wheel>(&msg->value)) return "wheel";
  auto& k = std::get<BinaryInputMessage::Key>(msg->value);
  return std::string("key ") + (k.pressed ? "down " : "up ") + k.code + mods(k.modifiers);
}

std::optional<std::pair<double, double>> pointOf(const SentMessage& m) {
  if (m.text) return std::nullopt;
  auto msg = BinaryInputMessage::decode(m.bytes);
  if (!msg) return std::nullopt;
  auto unit = [](uint16_t v) { return v / 65535.0; };
  if (auto* p = std::get_if<BinaryInputMessage::Move>(&msg->value)) return std::make_pair(unit(p->x), unit(p->y));
  if (auto* b = std::get_if<BinaryInputMessage::Button>(&msg->value)) return std::make_pair(unit(b->x), unit(b->y));
  if (auto* w = std::get_if<BinaryInputMessage::Wheel>(&msg->value))
    if (w->hasPosition) return std::make_pair(unit(w->x), unit(w->y));
  return std::nullopt;
}

std::vector<std::string> kindsOf(const std::vector<SentMessage>& sent) {
  std::vector<std::string> out;
  for (const auto& m : sent) out.push_back(kindOf(m));
  return out;
}

EngineAnswers::~EngineAnswers() {
  for (kitertc_engine* e : engines_) kitertc_destroy(e);
}

std::optional<std::string> EngineAnswers::answer(const std::string& offerSdp) {
  std::istringstream in(offerSdp);
  std::string line, offer;
  while (std::getline(in, line)) {
    if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) continue;
    offer += line + "\n";
  }
  kitertc_engine* e = kitertc_create(nullptr);
  if (!e) return std::nullopt;
  {
    std::lock_guard<std::mutex> g(mutex_);
    engines_.push_back(e);
  }
  const char* hosts[] = {"127.0.0.1"};
  std::vector<char> buf(65536);
  if (kitertc_negotiate(e, offer.c_str(), hosts, 1, buf.data(), buf.size()) != 0) return std::nullopt;
  return std::string(buf.data());
}

json ViewerTest::sampleStatus() {
  return {{"name", "Studio <Mac>"},
          {"platform", "linux"},
          {"url", nullptr},
          {"sameDevice", false},
          {"connections", 0},
          {"sessions", json::array()},
          {"displays", json::array({{{"id", "DP-1"}, {"name", "Display"}, {"width", 1280}, {"height", 720},
                                     {"primary", true}, {"isVirtual", false}}})},
          {"codecs", json::array({"H264"})},
          {"localSettings", false},
          {"direct", {{"enabled", true}, {"listening", true}, {"port", 7444}, {"addresses", json::array()}}},
          {"lan", json::array()}};
}

void ViewerTest::SetUp() {
  std::string why;
  if (!browser.start(&why)) GTEST_SKIP() << "Chromium unavailable: " << why;
  host = std::make_unique<FakeHost>(std::filesystem::path(MK_SOURCE_DIR) / "web", sampleStatus());
}

CdpBrowser::Page ViewerTest::openPage(const std::string& path) { return browser.open(host->origin() + path); }

FakeReply ViewerTest::sessionReply(const RecordedRequest& offer, const std::string& id) {
  json body = json::parse(offer.body, nullptr, false);
  if (!body.is_object() || !body["sdp"].is_string()) return FakeReply::json(400, {{"error", "Invalid offer payload."}});
  auto sdp = engines.answer(body["sdp"].get<std::string>());
  if (!sdp) return FakeReply::json(500, {{"error", "The engine refused the offer."}});
  return FakeReply::json(200, {{"sessionID", id}, {"sdp", *sdp}});
}

std::string ViewerTest::text(const CdpBrowser::Page& page, const std::string& elementId) {
  return browser.evaluate(page, "document.getElementById(" + json(elementId).dump() + ").textContent")
      .get<std::string>();
}

std::vector<SentMessage> ViewerTest::takeSent(const CdpBrowser::Page& page) {
  std::vector<SentMessage> out;
  for (const json& m : browser.evaluate(page, kTakeSent)) {
    SentMessage s{m["label"].get<std::string>(), std::nullopt, {}};
    if (m.contains("text")) s.text = m["text"].get<std::string>();
    else s.bytes = m["bytes"].get<std::vector<uint8_t>>();
    out.push_back(std::move(s));
  }
  return out;
}

void ViewerTest::showCanvasPicture(const CdpBrowser::Page& page) {
  browser.waitUntil(page, "document.getElementById('notice-text').textContent === 'Waiting for the picture…'");
  browser.evaluate(page, kRecordSentWithCanvasPicture);
  browser.waitUntil(page, kCanvasPictureShown);
  browser.waitUntil(page, kVideoReadySent);
  takeSent(page);
}

bool ViewerTest::hidden(const CdpBrowser::Page& page, const std::string& elementId) {
  return browser.evaluate(page, "document.getElementById(" + json(elementId).dump() + ").hidden").get<bool>();
}

}  // namespace mk::test
