#pragma once
// Shared by the viewer suites: headless Chromium, a fake host serving the real web folder, and session
// answers written by the real engine so that the page's peer connection accepts them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cdp_browser.h"
#include "fake_host.h"
#include "rtc/kitertc.h"

namespace mk::test {

// One message the page handed to a data channel (recorded by kRecordSentWithCanvasPicture).
struct SentMessage {
  std::string label;
  std::optional<std::string> text;
  std::vector<uint8_t> bytes;
};

// What a message is, read with the host's own decoder, without its point: "move", "down 0", "up 2",
// "wheel", "key down KeyC +2" (modifier bits after the plus, when any), "text hi", the text of a control word,
// or "undecodable".
std::string kindOf(const SentMessage& m);
// The normalised point of a move, button or wheel message.
std::optional<std::pair<double, double>> pointOf(const SentMessage& m);
std::vector<std::string> kindsOf(const std::vector<SentMessage>& sent);

// Writes real answers for the page's offers. The browser's candidates are taken out first: the engine is never
// to send anything beyond this machine's loopback.
class EngineAnswers {
 public:
  ~EngineAnswers();
  std::optional<std::string> answer(const std::string& offerSdp);

 private:
  std::mutex mutex_;
  std::vector<kitertc_engine*> engines_;
};

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The page at `path` (with query) of the fake host.
  CdpBrowser::Page openPage(const std::string& path);
  // A reply to POST /api/offer that opens a session with this id.
  FakeReply sessionReply(const RecordedRequest& offer, const std::string& id);
  std::string text(const CdpBrowser::Page& page, const std::string& elementId);
  bool hidden(const CdpBrowser::Page& page, const std::string& elementId);
  // What the page has sent since the last call (after kRecordSentWithCanvasPicture).
  std::vector<SentMessage> takeSent(const CdpBrowser::Page& page);
  // Gives the page a 1280x720 picture of its own and records what it sends, once the session is up.
  void showCanvasPicture(const CdpBrowser::Page& page);

  static nlohmann::json sampleStatus();

  CdpBrowser browser;
  std::unique_ptr<FakeHost> host;
  EngineAnswers engines;
};

}  // namespace mk::test
