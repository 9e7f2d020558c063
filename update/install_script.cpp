/*
 * Carries a shell script that replaces an installed application bundle after the host process has
 * ended, plus the calls that start it and kill it. The script waits, validates both bundles,
 * copies the new one beside the old and swaps them with two renames, keeping the old bundle as a
 * backup. Only a successful relaunch deletes that backup and gives exit status 0. The pid returned
 * by the start is what the kill takes.
 */
#include "update/install_script.h"

#include <signal.h>
#include <unistd.h>

#include "sys/process.h"

namespace mk {

// The wait allows 150 ticks of 0.2 s, which makes 30 s. The copy sits beside TARGET_APP so that
// both renames stay in one directory: /opt/A.app gets a copy named /opt/A.new-...app, which keeps
// the suffix validate_app demands. cleanup_stage deletes only an absolute path whose last part
// starts with Marrowkite-Update-, the prefix stageUpdate gives its folder, so the two must change
// together.
const char* const kInstallScript = R"SH(
PID="$1"
NEW_APP="$2"
TARGET_APP="$3"
STAGE_DIR="$4"
RELAUNCH_BIN="$5"

cleanup_stage() {
  case "$STAGE_DIR" in
    /*) ;;
    *) return 0 ;;
  esac
  stage_name=$(/usr/bin/basename -- "$STAGE_DIR") || return 0
  case "$stage_name" in
    Marrowkite-Update-*) ;;
    *) return 0 ;;
  esac
  [ "$STAGE_DIR" != "/" ] && [ "$STAGE_DIR" != "$TARGET_APP" ] || return 0
  [ -d "$STAGE_DIR" ] && [ ! -L "$STAGE_DIR" ] || return 0
  /bin/rm -rf -- "$STAGE_DIR"
}

# The text of a top-level <key>NAME</key><string>VALUE</string> pair of an XML property list.
plist_string() {
  /usr/bin/tr -d '\n\r\t' < "$2" | /bin/sed -n "s|.*<key>$1</key> *<string>\([^<]*\)</string>.*|\1|p"
}

# Sets app_exe to the bundle's executable name when the bundle is valid.
validate_app() {
  app_exe=""
  case "$1" in
    /*.app) ;;
    *) return 1 ;;
  esac
  [ "$(/usr/bin/basename -- "$1")" != ".app" ] || return 1
  for dir in "$1" "$1/Contents" "$1/Contents/MacOS"; do
    [ -d "$dir" ] && [ ! -L "$dir" ] || return 1
  done
  info="$1/Contents/Info.plist"
  [ -f "$info" ] && [ ! -L "$info" ] && [ -r "$info" ] || return 1
  [ "$(plist_string CFBundleIdentifier "$info")" = "com.quorvex.marrowkite" ] || return 1
  [ "$(plist_string CFBundlePackageType "$info")" = "APPL" ] || return 1
  exe=$(plist_string CFBundleExecutable "$info") || return 1
  case "$exe" in
    ""|.|..|*/*) return 1 ;;
  esac
  [ -f "$1/Contents/MacOS/$exe" ] && [ ! -L "$1/Contents/MacOS/$exe" ] || return 1
  app_exe="$exe"
}

relaunch_app() {
  validate_app "$1" || return 1
  [ -x "$1/Contents/MacOS/$app_exe" ] || return 1
  "$RELAUNCH_BIN" -f "$1/Contents/MacOS/$app_exe" < /dev/null
}

absent() {
  [ ! -e "$1" ] && [ ! -L "$1" ]
}

case "$PID" in
  ""|*[!0-9]*) cleanup_stage; exit 1 ;;
esac
[ "$PID" -gt 0 ] 2>/dev/null || { cleanup_stage; exit 1; }

wait_ticks=0
while kill -0 "$PID" 2>/dev/null; do
  wait_ticks=$((wait_ticks + 1))
  if [ "$wait_ticks" -ge 150 ]; then
    cleanup_stage
    exit 1
  fi
  /bin/sleep 0.2
done

if ! validate_app "$TARGET_APP" || ! validate_app "$NEW_APP"; then
  cleanup_stage
  exit 1
fi

STAGED_NEXT="${TARGET_APP%.app}.new-$$-$(/bin/cat /proc/sys/kernel/random/uuid).app"
BACKUP="$TARGET_APP.backup-$$-$(/bin/cat /proc/sys/kernel/random/uuid)"

if absent "$STAGED_NEXT" && absent "$BACKUP"; then
  if /bin/cp -a -T -- "$NEW_APP" "$STAGED_NEXT" && validate_app "$STAGED_NEXT"; then
    if /bin/mv -T -- "$TARGET_APP" "$BACKUP"; then
      if absent "$TARGET_APP" && /bin/mv -T -- "$STAGED_NEXT" "$TARGET_APP"; then
        if relaunch_app "$TARGET_APP"; then
          /bin/rm -rf -- "$BACKUP"
          cleanup_stage
          exit 0
        fi
        /bin/rm -rf -- "$TARGET_APP"
      fi
      if absent "$TARGET_APP"; then
        /bin/mv -T -- "$BACKUP" "$TARGET_APP"
      fi
    fi
  fi
  /bin/rm -rf -- "$STAGED_NEXT"
fi

relaunch_app "$TARGET_APP"
cleanup_stage
exit 1
)SH";

pid_t launchInstallScript(const std::filesystem::path& newApp, const std::filesystem::path& targetApp,
                          const std::filesystem::path& stagingFolder, pid_t hostPID, const std::string& relaunchBin) {
  ProcessOptions o;
  // With sh -c the word after the script becomes $0, so hostPID is $1 and relaunchBin is $5,
  // matching the assignments at the script's top. A path with spaces stays one argument.
  o.argv = {"/bin/sh",         "-c",           kInstallScript,        "marrowkite-updater", std::to_string(hostPID),
            newApp.string(),   targetApp.string(), stagingFolder.string(), relaunchBin};
  return startDetached(o);
}

void endInstallScript(pid_t scriptPID) {
  // To kill, 0 means the caller's own group and -1 every process it may signal, and pid 1 is init.
  if (scriptPID <= 1) return;
  // The script leads no group of its own but shares one with nothing of ours: its session was made for it.
  const pid_t group = ::getpgid(scriptPID);
  // A negative pid signals the whole group, which reaches a running cp or sleep too. When getpgid
  // fails it gives -1, and the single process is signalled instead. SIGKILL cannot be caught, so
  // the script's own cleanup does not run.
  if (group > 1 && group != ::getpgrp())
    ::kill(-group, SIGKILL);
  else
    ::kill(scriptPID, SIGKILL);
}

}  // namespace mk
