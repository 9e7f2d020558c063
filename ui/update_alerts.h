#pragma once
// The updater as the interface presents it: release notes in the interface language, and the alerts of an
// interactive check ("You're up to date", "Update check failed") on the desktop. Main thread only.
#include "ui/alerts.h"
#include "update/app_updater.h"

namespace mk {

// Release notes follow the interface language from now on.
void useInterfaceLanguage(AppUpdater& updater);

// The check's alerts are shown by `presenter`; "Copy for AI" writes to `clipboard`. Both must outlive the
// updater's checks.
void showUpdateAlerts(AppUpdater& updater, AlertPresenter& presenter, TextClipboard& clipboard);

}  // namespace mk
