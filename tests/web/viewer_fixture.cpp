#include "viewer_fixture.h"

#include <sstream>

namespace mk::test {

using nlohmann::json;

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

bool ViewerTest::hidden(const CdpBrowser::Page& page, const std::string& elementId) {
  return browser.evaluate(page, "document.getElementById(" + json(elementId).dump() + ").hidden").get<bool>();
}

}  // namespace mk::test
