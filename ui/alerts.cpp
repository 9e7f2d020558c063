#include "ui/alerts.h"

#include <algorithm>
#include <regex>

#include "net/direct_network.h"
#include "sys/log.h"
#include "sys/platform_description.h"
#include "sys/settings_store.h"
#include "ui/app_language.h"
#include "ui/product.h"
#include "update/app_bundle.h"

namespace mk {

namespace {

std::vector<std::shared_ptr<NonModalAlert>>& live() {
  static std::vector<std::shared_ptr<NonModalAlert>> list;
  return list;
}

std::string describe(const NonModalAlert& a) {
  return (a.tag() ? "[" + *a.tag() + "] " : std::string()) + const_cast<NonModalAlert&>(a).content().messageText;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

void HeadlessAlertPresenter::present(NonModalAlert& alert) {
  logLine("alert", "shown: " + describe(alert) + " — " + alert.content().informativeText);
}
void HeadlessAlertPresenter::bringToFront(NonModalAlert& alert) { logLine("alert", "to front: " + describe(alert)); }
void HeadlessAlertPresenter::relayout(NonModalAlert& alert) {
  logLine("alert", "changed: " + describe(alert) + " — " + alert.content().informativeText);
}
void HeadlessAlertPresenter::orderOut(NonModalAlert& alert) { logLine("alert", "closed: " + describe(alert)); }

HeadlessAlertPresenter& HeadlessAlertPresenter::shared() {
  static HeadlessAlertPresenter p;
  return p;
}

MemoryClipboard& MemoryClipboard::shared() {
  static MemoryClipboard c;
  return c;
}

NonModalAlert::NonModalAlert(AlertContent content, std::optional<std::string> tag, OnButton onButton,
                             OnResponse onResponse, AlertPresenter& presenter)
    : content_(std::move(content)),
      tag_(std::move(tag)),
      onButton_(std::move(onButton)),
      onResponse_(std::move(onResponse)),
      presenter_(presenter) {}

const std::vector<std::shared_ptr<NonModalAlert>>& NonModalAlert::liveAlerts() { return live(); }

void NonModalAlert::show(AlertContent content, std::optional<std::string> tag, OnButton onButton,
                         OnResponse onResponse, AlertPresenter& presenter) {
  if (tag) {
    for (const auto& a : live()) {
      if (a->tag_ == tag) {
        a->presenter_.bringToFront(*a);
        return;
      }
    }
  }
  auto alert = std::make_shared<NonModalAlert>(std::move(content), std::move(tag), std::move(onButton),
                                               std::move(onResponse), presenter);
  live().push_back(alert);
  presenter.present(*alert);
}

void NonModalAlert::buttonClicked(size_t index) {
  if (completed_ || index >= content_.buttons.size()) return;
  const int code = kFirstButtonCode + static_cast<int>(index);
  if (onButton_ && onButton_(code, *this, content_.buttons[index])) {
    presenter_.relayout(*this);
    return;
  }
  complete(code, true);
}

void NonModalAlert::windowWillClose() { complete(kWindowClosedCode, false); }

void NonModalAlert::complete(int code, bool orderOut) {
  if (completed_) return;
  completed_ = true;
  // The list may hold the only reference: keep this object until the end of the call.
  auto self = shared_from_this();
  if (orderOut) presenter_.orderOut(*this);
  auto& list = live();
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  if (onResponse_) onResponse_(code);
}

void showFailureAlert(const std::optional<std::string>& tag, const std::string& title, const std::string& message,
                      const std::string& context, const std::string& error, const std::string& status,
                      AlertPresenter& presenter, TextClipboard& clipboard) {
  auto& lang = AppLanguage::shared();
  AlertContent content;
  content.style = AlertContent::Style::warning;
  content.messageText = title;
  content.informativeText = message;
  content.buttons = {{lang.text("update.ok"), "\r"}, {lang.text("ai.copy"), ""}};
  NonModalAlert::show(
      std::move(content), tag,
      [context, error, status, &clipboard](int code, NonModalAlert& alert, AlertButton& button) {
        if (code != NonModalAlert::kFirstButtonCode + 1) return false;
        copyForAI(context, error, status, clipboard);
        alert.content().informativeText = AppLanguage::shared().text("ai.copied");
        button.title = AppLanguage::shared().text("share.copied");
        button.enabled = false;
        return true;
      },
      [](int) {}, presenter);
}

void copyForAI(const std::string& context, const std::string& error, const std::string& status,
               TextClipboard& clipboard) {
  std::vector<std::string> secrets;
  try {
    secrets.push_back(loadDirectConfig(settingsFileURL()).token);
  } catch (const std::exception& e) {
    logLine("alert", std::string("could not read the Direct Network token: ") + e.what());
  }
  clipboard.setPlainText(troubleshootingText(context, error, status, AppLanguage::shared().code(),
                                             platform::systemDescription(), appVersion(), secrets));
}

std::string redactTokenParameters(const std::string& text) {
  static const std::regex pattern(R"(\btoken=[^\s&'"`,;)\]]+)", std::regex::ECMAScript | std::regex::icase);
  return std::regex_replace(text, pattern, "token=<redacted>");
}

std::string troubleshootingText(const std::string& context, const std::string& error, const std::string& status,
                                std::string_view languageCode, const std::string& platform,
                                const std::string& version, const std::vector<std::string>& secrets) {
  const std::string c = redactTokenParameters(context), e = redactTokenParameters(error),
                    s = redactTokenParameters(status);
  const std::string guide = kTroubleshootingGuideURL;
  std::string text;
  if (languageCode == "zh-Hans" || languageCode == "zh-Hant") {
    text = "参考 " + guide + " 排查以下问题：\n平台: " + platform + "\n版本: " + version + "\n场景: " + c +
           "\n错误: " + e + "\n状态: " + s;
  } else {
    text = "Troubleshoot this issue using " + guide + ":\nPlatform: " + platform + "\nVersion: " + version +
           "\nContext: " + c + "\nError: " + e + "\nStatus: " + s;
  }
  for (const auto& secret : secrets) replaceAll(text, secret, "<redacted>");
  return text;
}

std::string appVersion() {
  auto bundle = locateInstalledBundle(runningExecutablePath());
  return bundle && !bundle->version.empty() ? bundle->version : "1.0.0";
}

bool isTailscaleConnectMessage(std::string_view text) {
  std::string_view dns = kTailscaleAdminConsoleDNS;
  dns.remove_prefix(std::string_view("https://").size());
  if (text.find(dns) != std::string_view::npos) return true;
  return text == "Connect Tailscale to continue." || text == "Connect to Tailscale." ||
         text == "Tailscale is reconnecting...";
}

}  // namespace mk
