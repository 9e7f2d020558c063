/*
 * Turns the text typed for a port into a number, hands it to an asynchronous callback and shows
 * the outcome as a footnote. submit() lets one apply run at a time and stamps it with a new
 * applyID_; the coroutine holds the model weakly and reports back with that stamp. An answer whose
 * stamp no longer equals applyID_ is dropped, which is how viewWillDisappear() silences an apply
 * in flight. finish() brings the model back to idle.
 */
#include "ui/port_editor_model.h"

#include <cstdint>
#include <limits>

#include "net/direct_network.h"
#include "ui/app_language.h"

namespace mk {

std::optional<uint16_t> parsePortDraft(std::string_view draft) {
  const char* ws = " \t\n\r\v\f";
  auto b = draft.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  // A character outside the white space exists at b, so the search from the end cannot fail here.
  draft = draft.substr(b, draft.find_last_not_of(ws) - b + 1);
  bool negative = false;
  if (draft.front() == '+' || draft.front() == '-') {
    negative = draft.front() == '-';
    draft.remove_prefix(1);
  }
  if (draft.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : draft) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined: value * 10 + digit
    // fits exactly when value is at most (max - digit) / 10.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) value = -value;
  // Clamped before the cast to int, which could otherwise wrap a huge number into a valid port:
  // 4294975376 would become 8080, but is tested as 1048576 instead. Negative numbers are tested as
  // -1.
  if (!isAllowedDirectPort(static_cast<int>(std::max<int64_t>(std::min<int64_t>(value, 1 << 20), -1))))
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::shared_ptr<PortEditorModel> PortEditorModel::create(uint16_t initialPort, ApplyPort onApplyPort,
                                                         std::function<void()> onDismiss, Executor executor) {
  return std::make_shared<PortEditorModel>(initialPort, std::move(onApplyPort), std::move(onDismiss),
                                           std::move(executor));
}

PortEditorModel::PortEditorModel(uint16_t initialPort, ApplyPort onApplyPort, std::function<void()> onDismiss,
                                 Executor executor)
    : initialPort_(initialPort),
      onApplyPort_(std::move(onApplyPort)),
      onDismiss_(std::move(onDismiss)),
      executor_(std::move(executor)) {
  footnote_ = {AppLanguage::shared().text("direct.portHint"), false};
}

PortEditorModel::~PortEditorModel() { applyTask_.cancel(); }

std::string PortEditorModel::title() const { return AppLanguage::shared().text("direct.portTitle"); }
std::string PortEditorModel::applyTitle() const { return AppLanguage::shared().text("direct.portApply"); }

void PortEditorModel::setFootnote(std::optional<std::string> message) {
  if (message)
    footnote_ = {std::move(*message), true};
  else
    footnote_ = {AppLanguage::shared().text("direct.portHint"), false};
  if (onChange) onChange();
}

void PortEditorModel::finish() {
  isApplying_ = false;
  applyTask_ = Task();
  if (onChange) onChange();
}

namespace {
asio::awaitable<void> applyBody(std::weak_ptr<PortEditorModel> weak, PortEditorModel::ApplyPort apply, uint16_t port,
                                uint64_t id, std::function<void(PortEditorModel&, uint64_t, bool, std::optional<std::string>)> done) {
  std::optional<std::string> error;
  bool cancelled = false;
  try {
    error = co_await apply(port);
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  // The model may have been destroyed while the apply was waiting; then there is nobody to tell.
  // The locked pointer also keeps it alive through done(), even if onDismiss_ releases its other
  // owners.
  if (auto me = weak.lock()) done(*me, id, cancelled, std::move(error));
}
}  // namespace

void PortEditorModel::submit(const std::string& draft) {
  if (isApplying_) return;
  auto port = parsePortDraft(draft);
  if (!port) {
    setFootnote(AppLanguage::shared().text("direct.portInvalid"));
    return;
  }
  isApplying_ = true;
  applyTask_.cancel();
  uint64_t id = ++applyID_;
  if (onChange) onChange();
  // Written inside a member function so that it may use private members; applyBody is a free
  // function and could not.
  auto done = [](PortEditorModel& m, uint64_t taskID, bool cancelled, std::optional<std::string> error) {
    // A cancelled or superseded apply only finishes; its answer is dropped.
    if (taskID != m.applyID_) return;
    bool shown = !m.isShown || m.isShown();
    if (!cancelled && shown) {
      if (error) {
        m.setFootnote(std::move(error));
      } else {
        m.setFootnote(std::nullopt);
        if (m.onDismiss_) m.onDismiss_();
      }
    }
    m.finish();
  };
  applyTask_ = spawnTask(executor_, applyBody(weak_from_this(), onApplyPort_, *port, id, done), "port editor");
}

void PortEditorModel::viewWillDisappear() {
  applyTask_.cancel();
  applyTask_ = Task();
  // The task's answer is ignored from now on; the editor is ready for the next opening.
  ++applyID_;
  if (isApplying_) finish();
}

}  // namespace mk
