// Input messages from the browser: decoding, applying them to a session, translating them for the daemon
// and writing the daemon's command line must never crash, and a command line is always exactly one line.
#include <cstddef>
#include <cstdint>

#include "platform/input_session.h"
#include "platform/privileged_input_client.h"

namespace {

class Bounds final : public mk::DisplayBoundsSource {
 public:
  std::optional<mk::InputRect> displayBounds(uint32_t) override { return mk::InputRect{-100, 20, 1920, 1080}; }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkOneLine(const std::string& line) {
  check(!line.empty() && line.back() == '\n');
  check(line.find('\n') == line.size() - 1);
  auto j = nlohmann::json::parse(line, nullptr, false);
  check(!j.is_discarded() && j.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mk::VirtualClock clock;
  static auto sink = std::make_shared<mk::RecordingInputSink>();
  static auto bounds = std::make_shared<Bounds>();
  mk::InputBytes bytes(data, size);

  mk::BinaryInputMessage::decode(bytes);

  mk::PlatformInputSession::Options o;
  o.sink = sink;
  o.displays = bounds;
  o.clock = &clock;
  o.secureInput = [] { return false; };
  auto session = mk::PlatformInputSession::create(1, std::move(o));
  // The same message twice (sequence numbers, click counting), then everything let go.
  session->handle(bytes);
  session->handle(bytes);
  session->releaseAll();
  check(session->keysDown().empty() && session->buttonsDown().empty() && !session->pinchLocation());
  sink->take();

  const std::string id = "00000000-0000-4000-8000-000000000000";
  if (!bytes.empty() && bytes[0] == '{') {
    if (auto line = mk::PrivilegedInputClient::jsonCommandLine(id, 7, bytes)) checkOneLine(*line);
  } else {
    mk::PrivilegedInputClient::LegacySessionState state;
    auto cursor = [] { return std::optional<mk::InputPoint>(mk::InputPoint{5, 5}); };
    auto translation = mk::PrivilegedInputClient::legacyMessage(bytes, state, mk::InputRect{}, 1.0, cursor);
    checkOneLine(mk::PrivilegedInputClient::binaryCommandLine(id, 7, bytes, translation));
  }
  return 0;
}
