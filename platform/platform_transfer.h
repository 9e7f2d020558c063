#pragma once
// The host's side of clipboard and file exchange. The clipboard half (main actor): watching the desktop's
// clipboard while viewers are connected and turning each change into one notice for them, offering copied
// files by download token, reading and writing text, HTML and staged files. The upload half (any thread):
// checking the names an upload brings, the folders it may write into (fixed ones, or folders a drop-target
// probe reported), one top folder per folder upload, and file names that never overwrite anything.
// Folders below a base are walked with openat/mkdirat without following links, files created exclusively.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/clock.h"
#include "sys/pasteboard.h"
#include "sys/runtime.h"
#include "sys/unique_fd.h"

namespace mk {

class PlatformTransfer : public std::enable_shared_from_this<PlatformTransfer> {
 public:
  static constexpr size_t kClipboardLimit = 2097152;  // bytes of UTF-8, for text, HTML and both together
  static constexpr size_t kInlineTextLimit = 65536;
  static constexpr size_t kDownloadSlots = 8;
  static constexpr double kFolderWindow = 900;        // seconds a probed folder stays permitted
  static constexpr double kReservationWindow = 3600;  // seconds a reserved top folder is reused
  static constexpr size_t kProbedFolderLimit = 64;
  static constexpr size_t kReservationLimit = 4096;
  static constexpr const char* kClipboardFolderName = "MarrowkiteClipboard";

  struct DownloadEntry {
    std::filesystem::path url;
    std::string name;
    int64_t size = 0;
    std::string token;
  };
  struct ResolvedClipboardFile {
    std::filesystem::path fileURL;
    bool isFile = false;
  };
  // An open folder: its path and a descriptor that keeps naming the same folder.
  struct Folder {
    std::filesystem::path url;
    UniqueFD fd;
  };
  struct CreatedFile {
    std::filesystem::path url;
    UniqueFD handle;
  };
  struct ValidatedFolder {
    std::filesystem::path url;
    std::function<void()> releaseLease;  // empty without a lease
  };
  // The folders one upload made, each held by the folder above it and its name. When the upload fails,
  // removeEmpty() takes away those still empty, deepest first: another upload of the same folder may have
  // put something into one meanwhile, and that one stays.
  class MadeFolders {
   public:
    void add(UniqueFD parent, std::string name);
    void removeEmpty();
    bool empty() const { return made_.empty(); }

   private:
    std::vector<std::pair<UniqueFD, std::string>> made_;
  };

  struct Options {
    // Opens the desktop's clipboard on first use; default: the X11 CLIPBOARD selection on $DISPLAY.
    std::function<std::shared_ptr<Pasteboard>()> pasteboard;
    Clock* clock = nullptr;  // default: the steady clock; paces the watch and gives the time of day
    std::optional<Executor> executor;       // where the watch runs; default: the main actor
    // Where the clipboard's owner is asked (it may stay silent for seconds); default: desktopRequestPool().
    std::optional<Executor> requestExecutor;
    // The folder that holds the staging folder; default: privateCacheDirectory(), on disk.
    std::function<std::filesystem::path()> temporaryDirectory;
    std::function<std::string()> makeToken;  // default: randomUUID()
  };

  static std::shared_ptr<PlatformTransfer> create(Options options);
  static std::shared_ptr<PlatformTransfer> create();
  ~PlatformTransfer();

  // ---- clipboard (main actor)

  // Receives each notice as JSON text.
  void setOnClipboardEvent(std::function<void(const std::string&)> callback);
  // On: cleans the staging folder, then (unless already watching) takes the current change count as seen and
  // polls every 0.5 s. Off: stops polling.
  void setClipboardWatching(bool on);
  bool isWatching() const { return watchTask_.valid(); }
  // One look at the clipboard: at most one notice when it changed since the last look or own write. The
  // owner's answers are awaited off the main actor, so an owner that never answers holds up nothing else.
  asio::awaitable<void> pollClipboard();
  std::optional<DownloadEntry> downloadEntry(const std::string& token) const;
  // Removes entries of the staging folder last modified more than a day ago; never fails.
  void cleanClipboardDirectory();
  std::filesystem::path clipboardDirectory() const;

  // The plain text, read off the main actor; nothing above the limit.
  asio::awaitable<std::optional<std::string>> clipboardText();
  // PlatformError 413 above the limit; the clipboard is then untouched.
  void setClipboard(const std::optional<std::string>& text, const std::optional<std::string>& html);
  // Staged names below the staging folder that exist without a link on the way; PlatformError 400 when none.
  std::vector<ResolvedClipboardFile> resolveClipboardFiles(const std::vector<std::string>& names);
  void writeFilesToPasteboard(const std::vector<ResolvedClipboardFile>& files);

  // ---- upload destinations (any thread)

  static bool isValidTransferID(std::string_view id);
  static std::optional<std::vector<std::string>> validRelativePath(std::string_view path, bool decode);
  static bool hasParentReference(std::string_view path);
  // Never empty; `nowSeconds` names a file that has no usable name.
  static std::string sanitizedFileName(std::string_view name, int64_t nowSeconds);

  std::optional<std::string> registerProbedFolder(const std::string& path);
  ValidatedFolder validateDestinationFolder(const std::string& folder, bool takeLease);
  // The name of the top folder reserved for `key` in `base`, created on first use (and then added to
  // `made`). Reservation of one key is atomic: the cache lock is held across the creation attempts.
  std::string reserveDirectory(const std::string& key, const std::string& name, const Folder& base,
                               MadeFolders* made = nullptr);
  // Opens `path` (an absolute path without links) walking from "/" without following any.
  static Folder openFolder(const std::filesystem::path& path);
  // base/components..., each missing level created (and added to `made`); a level that is not a directory
  // (a link included) is refused.
  static Folder createSubdirectory(const Folder& base, const std::vector<std::string>& components,
                                   MadeFolders* made = nullptr);
  // A new file in `folder` under `name` or a free variant of it ("name (1).ext" ... "name (999).ext", then
  // "UUID-name"). A name longer than the file system takes is shortened first, its extension kept.
  // Throws std::system_error with the errno of another failure.
  CreatedFile uniqueFileURL(const Folder& folder, const std::string& name);
  // `base` cut (at a character boundary) so that base + suffix + "." + extension has at most `limit` bytes;
  // without an extension, or with one too long to keep, the whole name is cut before the suffix.
  static std::string fittedFileName(const std::string& name, const std::string& suffix, size_t limit);
  // Whether a probed folder is permitted now (for tests and diagnostics).
  bool isFolderPermitted(const std::string& resolvedPath);
  int64_t folderUseCount(const std::string& resolvedPath);

 private:
  explicit PlatformTransfer(Options options);
  Pasteboard* pasteboard();
  // What one look at the content found: a file to offer for download, else the notice's JSON text (empty:
  // nothing to say). Blocking; runs off the main actor.
  struct ClipboardLook {
    std::optional<DownloadEntry> file;
    std::string notice;
  };
  static ClipboardLook lookAt(Pasteboard& pb);
  static std::optional<DownloadEntry> fileOffered(Pasteboard& pb);
  void emitClipboardEvent(const nlohmann::json& event);
  void offerFile(DownloadEntry entry);
  void releaseFolderLease(const std::string& resolvedPath);
  double now() const;
  Executor requestExecutor() const;

  struct ProbedFolderEntry {
    double expiry = 0;
    int64_t useCount = 0;
  };
  struct DirReservationEntry {
    std::string name;
    double lastUsed = 0;
  };
  struct CacheState {
    std::map<std::string, DirReservationEntry> reservations;
    std::map<std::string, ProbedFolderEntry> probedFolders;
  };
  void storeReservation(CacheState& state, const std::string& key, const std::string& name, double now);

  Options options_;
  Clock* clock_;
  std::shared_ptr<Pasteboard> pasteboard_;
  int64_t lastChangeCount_ = 0;
  Task watchTask_;
  std::map<std::string, DownloadEntry> downloads_;
  std::deque<std::string> downloadOrder_;
  std::function<void(const std::string&)> onClipboardEvent_;

  std::mutex cacheLock_;
  CacheState cache_;
};

// Resolves staged names and puts the files on the clipboard; when none resolves the clipboard is untouched
// and the PlatformError of the resolving is thrown.
void stageClipboardFiles(PlatformTransfer& transfer, const std::vector<std::string>& names);

// The "file://" URL of an absolute path, every byte but letters, digits and "/-_.~" percent-encoded.
std::string fileURLOf(const std::filesystem::path& path);
// The local path of a "file:" URI ("file:///p" or "file://localhost/p"), or nothing.
std::optional<std::filesystem::path> pathOfFileURL(std::string_view uri);

// True when HTML text shows an image or other embedded media.
bool htmlHasImageContent(std::string_view html);

}  // namespace mk
