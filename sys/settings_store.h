#pragma once
// The settings file: one JSON object shared by several owners, each of which reads the whole file, replaces
// its own top-level keys and writes the whole file back. Every read-modify-write holds the process-wide
// settingsLock() and, inside it, an flock on "<file>.lock" so that another process (the command line) cannot
// interleave its own change.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sys/direct_config.h"

namespace mk {

// MARROWKITE_SETTINGS_PATH when set and not empty (a relative value is taken from the current directory),
// else Marrowkite/settings.json under the Application Support folder ($XDG_CONFIG_HOME or ~/.config).
std::filesystem::path settingsFileURL();

// The one process-wide lock around every access to the settings file. Never held across a suspension and
// never nested.
std::mutex& settingsLock();

// Writes `settings` (an object) pretty-printed with sorted keys: the folder is created 0700 when missing,
// the bytes go to a 0600 temporary file in the same folder that is synced and renamed over the target.
// Throws std::system_error or the serialiser's error. Callers hold the locks.
void writeSettings(const nlohmann::json& settings, const std::filesystem::path& file);

// writeSettings under settingsLock() and the cross-process file lock.
void writeSettingsLocked(const nlohmann::json& settings, const std::filesystem::path& file);

// Puts `config` under "directNetwork" in the in-memory object.
void setDirectConfig(nlohmann::json& settings, const DirectNetworkConfig& config);

// For readers: the current object under settingsLock(); a missing, unreadable or malformed file, or one
// whose top level is not an object, reads as the empty object.
nlohmann::json readSettings(const std::filesystem::path& file);

// For owners that read by rules of their own: the file's parsed value under settingsLock(), nothing when the
// file is missing. Any other read error is thrown; text that does not parse gives a discarded value.
std::optional<nlohmann::json> readSettingsValue(const std::filesystem::path& file);

// Read-modify-write: under both locks, reads the object, lets `change` edit it and writes it back.
// Only a missing file counts as empty; any other read error is thrown and nothing is written. Malformed
// content counts as empty too, but the old bytes are kept as "<file>.corrupt" before the file is replaced.
// `change` must not touch the settings itself (the lock is not recursive); an exception from it writes
// nothing and is passed on.
void modifySettings(const std::filesystem::path& file, const std::function<void(nlohmann::json&)>& change);

// At start-up: removes the temporary files that writes of `file` left behind when they were killed midway
// (".<name>.XXXXXX" and ".<name>.corrupt.XXXXXX" beside it), under both locks. A temporary that a writer
// still holds locked, and anything that is not a regular file of this user, stays. Gives how many went.
size_t removeStaleSettingsTemporaries(const std::filesystem::path& file);

// The text under "skippedUpdateVersion", or nothing.
std::optional<std::string> readSkippedUpdateVersion(const std::filesystem::path& file);

}  // namespace mk
