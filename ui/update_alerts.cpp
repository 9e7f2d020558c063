/*
 * Connects the updater to the interface through callbacks: one supplies the language code, and two
 * turn a failed or an up-to-date check into an alert.
 */
#include "ui/update_alerts.h"

#include "ui/app_language.h"

namespace mk {

void useInterfaceLanguage(AppUpdater& updater) {
  // A function rather than a value, so a language chosen later is picked up at the next call.
  updater.setLanguageCode([] { return AppLanguage::shared().code(); });
}

void showUpdateAlerts(AppUpdater& updater, AlertPresenter& presenter, TextClipboard& clipboard) {
  // The hooks stay on the updater after this call and hold plain pointers that own nothing.
  AlertPresenter* shownBy = &presenter;
  TextClipboard* copiesTo = &clipboard;
  updater.showCheckFailureAlert = [shownBy, copiesTo](const UpdateCheckFailureAlert& a) {
    const AppLanguage& lang = AppLanguage::shared();
    showFailureAlert(a.tag, lang.text(a.titleKey), lang.text(a.informativeKey), a.contextName, a.message,
                     a.statusText, *shownBy, *copiesTo);
  };
  updater.showUpToDateAlertHook = [shownBy](const UpdateUpToDateAlert& a) {
    const AppLanguage& lang = AppLanguage::shared();
    AlertContent content;
    content.style = AlertContent::Style::informational;
    content.messageText = lang.text(a.titleKey);
    content.informativeText = lang.text(a.bodyKey, {{"version", a.version}});
    content.buttons = {AlertButton{lang.text(a.buttonKey), "\r"}};
    NonModalAlert::show(std::move(content), a.tag, nullptr, [](int) {}, *shownBy);
  };
}

}  // namespace mk
