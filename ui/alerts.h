#pragma once
// Alerts that never block the application, and the troubleshooting text behind their "Copy for AI" button.
// The window side is an AlertPresenter: the desktop interface puts the alert on screen, the headless form
// writes it to the log. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

struct AlertButton {
  std::string title;
  std::string keyEquivalent;  // "\r" for Return
  bool enabled = true;
};

struct AlertContent {
  enum class Style { informational, warning };
  Style style = Style::informational;
  std::string messageText;
  std::string informativeText;
  std::vector<AlertButton> buttons;
};

class NonModalAlert;

// What the window of an alert does. Every call comes from the main thread.
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Lays the alert out and puts it on screen floating, centred and key; its buttons and its window's close
  // come back as NonModalAlert::buttonClicked and NonModalAlert::windowWillClose.
  virtual void present(NonModalAlert& alert) = 0;
  virtual void bringToFront(NonModalAlert& alert) = 0;
  // The texts of a shown alert changed.
  virtual void relayout(NonModalAlert& alert) = 0;
  virtual void orderOut(NonModalAlert& alert) = 0;
};

// Logs each alert and what happens to it; buttons are pressed by whoever holds the alert.
class HeadlessAlertPresenter : public AlertPresenter {
 public:
  void present(NonModalAlert& alert) override;
  void bringToFront(NonModalAlert& alert) override;
  void relayout(NonModalAlert& alert) override;
  void orderOut(NonModalAlert& alert) override;
  static HeadlessAlertPresenter& shared();
};

// Where "Copy for AI" puts its text: the general clipboard as plain text.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual void setPlainText(const std::string& text) = 0;
};

// Keeps the last text; what a process without a desktop clipboard uses.
class MemoryClipboard : public TextClipboard {
 public:
  void setPlainText(const std::string& text) override { text_ = text; }
  const std::string& text() const { return text_; }
  static MemoryClipboard& shared();

 private:
  std::string text_;
};

class NonModalAlert : public std::enable_shared_from_this<NonModalAlert> {
 public:
  using OnButton = std::function<bool(int code, NonModalAlert& alert, AlertButton& button)>;
  using OnResponse = std::function<void(int code)>;

  static constexpr int kFirstButtonCode = 1000;
  static constexpr int kWindowClosedCode = 0;

  // Shows the alert unless one with the same tag is live: that one comes to the front and the new one is
  // dropped without calling anything of it.
  static void show(AlertContent content, std::optional<std::string> tag, OnButton onButton, OnResponse onResponse,
                   AlertPresenter& presenter = HeadlessAlertPresenter::shared());

  // The alerts on screen; being listed is what keeps an alert alive.
  static const std::vector<std::shared_ptr<NonModalAlert>>& liveAlerts();

  // The button at `index` was pressed (its code is 1000 + index).
  void buttonClicked(size_t index);
  // The window closed without a button.
  void windowWillClose();
  // Ends the alert once; later calls do nothing.
  void complete(int code, bool orderOut);

  AlertContent& content() { return content_; }
  const std::optional<std::string>& tag() const { return tag_; }
  bool completed() const { return completed_; }

  NonModalAlert(AlertContent content, std::optional<std::string> tag, OnButton onButton, OnResponse onResponse,
                AlertPresenter& presenter);

 private:
  AlertContent content_;
  std::optional<std::string> tag_;
  OnButton onButton_;
  OnResponse onResponse_;
  bool completed_ = false;
  AlertPresenter& presenter_;
};

// A warning with "OK" and "Copy for AI"; the copy leaves the alert open with "Copied · Paste to AI" and a
// disabled "Copied" button.
void showFailureAlert(const std::optional<std::string>& tag, const std::string& title, const std::string& message,
                      const std::string& context, const std::string& error, const std::string& status,
                      AlertPresenter& presenter = HeadlessAlertPresenter::shared(),
                      TextClipboard& clipboard = MemoryClipboard::shared());

// Puts troubleshootingText in the interface language on the clipboard, with the current Direct Network
// token blanked out wherever it appears.
void copyForAI(const std::string& context, const std::string& error, const std::string& status,
               TextClipboard& clipboard = MemoryClipboard::shared());

// The text to paste into an AI assistant. Every "token=" value in context, error and status becomes
// "token=<redacted>", and every occurrence of a non-empty secret anywhere becomes "<redacted>". The Chinese
// form for "zh-Hans" and "zh-Hant", else the English one.
std::string troubleshootingText(const std::string& context, const std::string& error, const std::string& status,
                                std::string_view languageCode, const std::string& platform,
                                const std::string& version, const std::vector<std::string>& secrets = {});

// Replaces each "token=" value by "<redacted>".
std::string redactTokenParameters(const std::string& text);

// The bundle's short version, "1.0.0" when it has none.
std::string appVersion();

// Whether a message only asks the user to connect Tailscale.
bool isTailscaleConnectMessage(std::string_view text);

}  // namespace mk
