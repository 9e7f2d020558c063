#pragma once
// The Direct Network port editor without its window: the draft is checked locally, a valid port is applied
// through the card's callback, and the footnote shows the hint, the validation message or the refusal.
// Main thread only.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sys/runtime.h"

namespace mk {

// The port a draft names: white space trimmed, an optional sign, digits only, 1024 to 65535 and neither 7443
// nor 17581; none otherwise.
std::optional<uint16_t> parsePortDraft(std::string_view draft);

class PortEditorModel : public std::enable_shared_from_this<PortEditorModel> {
 public:
  using ApplyPort = std::function<asio::awaitable<std::optional<std::string>>(uint16_t)>;
  struct Footnote {
    std::string text;
    bool isError = false;  // orange, else the secondary label colour
    bool operator==(const Footnote&) const = default;
  };

  static std::shared_ptr<PortEditorModel> create(uint16_t initialPort, ApplyPort onApplyPort,
                                                 std::function<void()> onDismiss, Executor executor);
  ~PortEditorModel();

  // Texts of the editor.
  std::string title() const;        // "direct.portTitle"
  std::string applyTitle() const;   // "direct.portApply"
  std::string placeholder() const { return "7444"; }
  std::string initialText() const { return std::to_string(initialPort_); }

  // Validates the draft and applies it; ignored while an apply runs.
  void submit(const std::string& draft);
  // The popover is going away: the apply in flight is cancelled and its answer ignored.
  void viewWillDisappear();
  // Whether the editor is still on screen when an answer arrives (default: yes).
  std::function<bool()> isShown;

  const Footnote& footnote() const { return footnote_; }
  bool isApplying() const { return isApplying_; }
  bool applyEnabled() const { return !isApplying_; }
  // Called after the footnote or the applying state changed.
  std::function<void()> onChange;

  PortEditorModel(uint16_t initialPort, ApplyPort onApplyPort, std::function<void()> onDismiss, Executor executor);

 private:
  void setFootnote(std::optional<std::string> message);
  void finish();

  uint16_t initialPort_;
  ApplyPort onApplyPort_;
  std::function<void()> onDismiss_;
  Executor executor_;
  Footnote footnote_;
  bool isApplying_ = false;
  Task applyTask_;
  uint64_t applyID_ = 0;
};

}  // namespace mk
