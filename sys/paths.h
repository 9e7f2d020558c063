#pragma once
// Where the host keeps its files on this platform.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mk {

// The user's home folder ($HOME, else the password database).
std::filesystem::path homeDirectory();
// "Application Support": $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path applicationSupportDirectory();
// $XDG_RUNTIME_DIR when set, absolute and a folder, else nothing.
std::optional<std::filesystem::path> runtimeDirectory();
// The user's private temporary folder: $XDG_RUNTIME_DIR, or /tmp/marrowkite-UID created 0700 and checked with
// lstat (a folder, not a link, owned by this user, mode 0700). Throws std::system_error when the folder exists
// but fails those checks.
std::filesystem::path privateTemporaryDirectory();
// Where the host stages files on disk (clipboard files): "Marrowkite" in $XDG_CACHE_HOME when that is an
// absolute path, else in ~/.cache, created 0700 and checked as above. Never $XDG_RUNTIME_DIR, a small tmpfs
// meant for sockets and locks. Throws std::system_error.
std::filesystem::path privateCacheDirectory();
// Creates `dir` with mode 0700 when missing and checks it the same way. Throws std::system_error.
void ensurePrivateDirectory(const std::filesystem::path& dir);

// The user's Desktop and Downloads folders: XDG_DESKTOP_DIR and XDG_DOWNLOAD_DIR of user-dirs.dirs in
// Application Support, else ~/Desktop and ~/Downloads. Not checked or created here.
std::filesystem::path desktopDirectory();
std::filesystem::path downloadsDirectory();

// The file-type bits (st_mode & S_IFMT) of `path` without following a final link; kFileTypeUnknown when
// the path cannot be examined.
inline constexpr uint32_t kFileTypeUnknown = 0x10000;
uint32_t fileType(const std::filesystem::path& path);

}  // namespace mk
