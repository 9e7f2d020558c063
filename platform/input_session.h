#pragma once
// One remote viewer's input on one display: turns its input messages into synthetic events, remembers what
// it holds down, and lets all of it go again. Runs on the main thread. While secure event input is on, each
// message goes to the privileged daemon instead; whatever the daemon cannot take is posted here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/input_event.h"
#include "platform/input_message.h"
#include "platform/privileged_input_client.h"
#include "sys/clock.h"

namespace mk {

class PlatformInputSession : public std::enable_shared_from_this<PlatformInputSession> {
 public:
  struct Options {
    std::shared_ptr<InputEventSink> sink;        // required: where every event goes
    std::shared_ptr<DisplayBoundsSource> displays;  // required: the displays' bounds
    Clock* clock = nullptr;                      // uptime for click counting; the real clock when null
    std::function<bool()> secureInput;           // secure event input state; the system's when empty
    std::shared_ptr<PrivilegedInputClient> daemon;  // the shared client when null (made at first need)
  };

  static std::shared_ptr<PlatformInputSession> create(uint32_t display, Options options);

  // Entry for one data-channel message of the viewer.
  void receive(InputBytes bytes);
  // Applies one message here (also used by the daemon).
  void handle(InputBytes bytes);
  // Releases everything held when the display changes.
  void setDisplay(uint32_t display);
  // Re-reads the display's bounds. The session observes its bounds source's screen-parameters notice with it
  // from creation on, so a mode change or a moved monitor maps the next position into the new rectangle.
  void updateBounds();
  // Ends a pinch, lets go of every key and button, and has the daemon release what it holds for us.
  void releaseAll();

  const std::string& sessionID() const { return sessionID_; }
  uint32_t display() const { return display_; }
  InputRect bounds() const { return bounds_; }
  const std::vector<uint16_t>& keysDown() const { return keysDown_; }
  const std::vector<int>& buttonsDown() const { return buttonsDown_; }
  std::optional<InputPoint> pinchLocation() const { return pinchLocation_; }
  bool forwardedToDaemon() const { return forwardedToDaemon_; }
  std::optional<InputPoint> lastPointerLocation() const { return lastPointerLocation_; }

  // Maps a normalised position into the display; nothing while the bounds are empty.
  std::optional<InputPoint> displayPoint(double x, double y) const;
  void postKey(const std::string& code, bool pressed, int64_t modifierBits, bool repeat);

 private:
  PlatformInputSession(uint32_t display, Options options);

  double uptime() const;
  bool isStale(uint32_t seq) const;
  void storeSeq(uint32_t seq);
  InputEvent mouseEvent(InputEventType type, std::optional<InputPoint> point, int button) const;
  void post(const InputEvent& e) { sink_->post(e); }
  std::shared_ptr<PrivilegedInputClient> daemon();

  void handleBinary(const BinaryInputMessage& msg);
  void handleJson(const nlohmann::json& obj);
  void jsonPointer(const nlohmann::json& obj);
  void jsonWheel(const nlohmann::json& obj);
  void jsonMagnify(const nlohmann::json& obj);
  void jsonKey(const nlohmann::json& obj);
  void jsonText(const nlohmann::json& obj);
  std::optional<InputPoint> jsonPoint(const nlohmann::json& obj) const;
  static uint64_t jsonModifierFlags(const nlohmann::json& obj);

  const std::string sessionID_;
  uint32_t display_;
  InputRect bounds_;
  std::vector<uint16_t> keysDown_;
  std::vector<int> buttonsDown_;
  std::optional<InputPoint> pinchLocation_;
  bool forwardedToDaemon_ = false;
  uint32_t lastPointerSeq_ = 0;
  bool hasPointerSeq_ = false;
  std::optional<InputPoint> lastPointerLocation_;
  uint8_t lastClickButton_ = 255;
  double lastClickTime_ = 0;
  InputPoint lastClickPoint_{0, 0};
  int64_t lastClickCount_ = 1;

  std::shared_ptr<InputEventSink> sink_;
  std::shared_ptr<DisplayBoundsSource> displays_;
  Clock* clock_;
  std::function<bool()> secureInput_;
  std::shared_ptr<PrivilegedInputClient> daemon_;
  DisplayBoundsSource::Observation screenParameters_;
  // Bumped by every release: messages the daemon gave back from before it are not posted after it.
  uint64_t releaseGeneration_ = 0;
};

// A new random UUID in canonical upper-case text form.
std::string makeSessionUUID();

}  // namespace mk
