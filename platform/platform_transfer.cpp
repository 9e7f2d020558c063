/*
 * Carries clipboard content and files between the host and its viewers. A polling task compares
 * the pasteboard's change count with lastChangeCount_, reads new content on the request executor,
 * and emits a JSON notice or puts a file into a bounded token table for download. Writes made here
 * record the new count, so the poll does not report them back. For uploads, names and paths are
 * checked, a destination folder must be registered before it can be leased, and folders and files
 * are created relative to open descriptors. cacheLock_ guards the folder and reservation tables.
 */
#include "platform/platform_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>
#include <span>
#include <system_error>

#include "sys/errors.h"
#include "sys/log.h"
#include "sys/paths.h"
#include "sys/text.h"
#include "sys/text_checks.h"
#include "sys/utf8.h"
#include "sys/uuid.h"
#include "sys/x11/x11_clipboard.h"

namespace mk {

namespace fs = std::filesystem;
namespace pt = pasteboard_type;

namespace {

// HTML is read for its image tags only; a larger document is looked at up to here.
constexpr size_t kHTMLScanLimit = 16u << 20;
// A longer list counts as no file at all: fileOffered refuses it rather than working from a cut
// one.
constexpr size_t kFileListLimit = 1u << 20;
// The largest message a viewer's data channel takes; an inline notice above it would be lost on the way.
constexpr size_t kNoticeLimit = 262144;
// An image file larger than this is offered as its file only.
constexpr int64_t kImageLimit = 64ll << 20;

// Empty pieces are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// validRelativePath depends on this to refuse doubled slashes.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The extension of a file name as the platform reads one: the text after the last dot, when the dot is
// neither the first nor the last character.
std::string extensionOf(const std::string& name) {
  // "a.tar.gz" gives "gz", while ".profile" and "name." give nothing.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

// Types that make a clipboard rich by their name alone. HTML is missing here because lookAt has to
// read it to tell.
bool isRichType(const std::string& type) {
  return type == pt::kPNG || type == "image/tiff" || type == "application/pdf" || type.rfind("image/", 0) == 0;
}

// The content type of image bytes, or nothing when they are not an image this clipboard offers.
std::optional<std::string> imageTypeOf(std::string_view bytes) {
  // substr stops at the end of the bytes, so input shorter than the signature compares unequal.
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF also wraps formats other than images, so bytes 8 to 11 must say WEBP. The length test
  // comes first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}



bool isDirectoryAt(const fs::path& p) { return fileType(p) == S_IFDIR; }

bool isWritableDirectory(const fs::path& p) { return isDirectoryAt(p) && ::access(p.c_str(), W_OK) == 0; }

std::optional<fs::path> resolvedPath(const fs::path& p) {
  // With a null buffer realpath allocates the result itself, hence the free below. It fails when a
  // component of the path does not exist.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  fs::path out(r);
  free(r);
  return out;
}

}  // namespace

std::optional<fs::path> pathOfFileURL(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || asciiLower(std::string(uri.substr(0, kScheme.size()))) != kScheme)
    return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (asciiLower(std::string(rest.substr(0, 9))) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  auto decoded = percentDecoded(rest);
  // A zero byte would end the path early in a system call, which would then act on another file
  // than the one named.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return fs::path(*decoded);
}

std::string fileURLOf(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned: isalnum is undefined for negative values, and c >> 4 has to be a
  // valid index into kHex. A space becomes %20, and a two-byte UTF-8 character becomes two
  // escapes.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool htmlHasImageContent(std::string_view html) {
  // Built once, on the first call, because compiling the expression is costly. The word boundary
  // keeps a longer tag name such as <objective> from matching, and data:image/ also finds images
  // embedded in styles.
  static const std::regex kImage("<(?:img|svg|picture|canvas|video|object)\\b|data:image/",
                                 std::regex::icase | std::regex::optimize);
  return std::regex_search(html.begin(), html.end(), kImage);
}

// The object has to be owned by a shared_ptr, since the watch loop, the coroutines and the folder
// leases use weak_from_this or shared_from_this.
std::shared_ptr<PlatformTransfer> PlatformTransfer::create(Options options) {
  return std::shared_ptr<PlatformTransfer>(new PlatformTransfer(std::move(options)));
}

std::shared_ptr<PlatformTransfer> PlatformTransfer::create() { return create(Options{}); }

PlatformTransfer::PlatformTransfer(Options options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &Clock::steady()) {
  if (!options_.pasteboard)
    options_.pasteboard = [] { return std::shared_ptr<Pasteboard>(std::make_shared<x11::Clipboard>()); };
  if (!options_.temporaryDirectory) options_.temporaryDirectory = [] { return privateCacheDirectory(); };
  if (!options_.makeToken) options_.makeToken = [] { return randomUUID(); };
  // Comes after the defaults are filled in, because it calls options_.pasteboard.
  pasteboard();
}

// The sleeping watch loop holds a weak reference, so it does not keep the object from being
// destroyed; cancelling ends its wait.
PlatformTransfer::~PlatformTransfer() { watchTask_.cancel(); }

// Clipboard reads run here instead of on the watch loop's executor, because they wait for the
// clipboard's owner to answer.
Executor PlatformTransfer::requestExecutor() const {
  return options_.requestExecutor ? *options_.requestExecutor : Executor(desktopRequestPool().get_executor());
}

// Wall time, not steady time, because cleanClipboardDirectory compares it with file modification
// times. Folder expiries and reservations are kept in the same seconds.
double PlatformTransfer::now() const {
  return std::chrono::duration<double>(clock_->wallNow().time_since_epoch()).count();
}

// The clipboard opens at construction; a host without an X display still serves everything else and tries
// again at each use.
Pasteboard* PlatformTransfer::pasteboard() {
  if (!pasteboard_) {
    try {
      pasteboard_ = options_.pasteboard();
      // What is on the clipboard when it opens counts as seen, so the watch reports later changes.
      if (pasteboard_) lastChangeCount_ = pasteboard_->changeCount();
    } catch (const std::exception& e) {
      logLine("clipboard", e.what());
      return nullptr;
    }
  }
  return pasteboard_.get();
}

void PlatformTransfer::setOnClipboardEvent(std::function<void(const std::string&)> callback) {
  onClipboardEvent_ = std::move(callback);
}

// ---- watch --------------------------------------------------------------------------------------------------

void PlatformTransfer::setClipboardWatching(bool on) {
  if (!on) {
    // The cancelled task is also dropped, so switching on again starts a new loop even if the old
    // one has not finished unwinding.
    watchTask_.cancel();
    watchTask_ = Task();
    return;
  }
  // Done before the test for a running loop, so switching on repeatedly still clears out old
  // files.
  cleanClipboardDirectory();
  if (watchTask_.valid() && !watchTask_.finished()) return;
  // Changes made while the watch was off are skipped instead of being announced late.
  if (auto* pb = pasteboard()) lastChangeCount_ = pb->changeCount();
  std::weak_ptr<PlatformTransfer> weak = weak_from_this();
  Executor ex = options_.executor ? *options_.executor : MainActor::executor();
  // The loop takes its values as parameters, which are copied into the coroutine frame. Captures
  // would live in the lambda object, which is gone once this function returns while the loop still
  // runs. The clock is a plain pointer and must outlive the loop.
  auto loop = [](std::weak_ptr<PlatformTransfer> weak, Clock* clock) -> asio::awaitable<void> {
    for (;;) {
      try {
        co_await clock->sleep(std::chrono::milliseconds(500));
      } catch (const std::system_error&) {
        co_return;  // switched off
      }
      // The strong reference lasts for one poll and is released before the next sleep, so the
      // object can go away between polls but not during one.
      auto self = weak.lock();
      if (!self) co_return;
      auto look = self->pollClipboard();
      co_await std::move(look);
    }
  };
  watchTask_ = spawnTask(ex, loop(weak, clock_), "clipboard");
}

namespace {

// A notice as the viewers get it; empty when it cannot be written.
std::string noticeText(const nlohmann::json& event) {
  // dump throws when a string is not valid UTF-8, which clipboard text and file names may be. The
  // empty result makes the senders skip the notice.
  try {
    return event.dump();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void PlatformTransfer::emitClipboardEvent(const nlohmann::json& event) {
  const std::string text = noticeText(event);
  if (!text.empty() && onClipboardEvent_) onClipboardEvent_(text);
}

// Offers the first line that parses as a file URL; further files in the list are ignored. Lines
// starting with # are comments in the URI list format, whose lines end in CR LF.
std::optional<PlatformTransfer::DownloadEntry> PlatformTransfer::fileOffered(Pasteboard& pb) {
  auto list = pb.data(pt::kFileURLs, kFileListLimit);
  if (!list || list->size() > kFileListLimit) return std::nullopt;
  std::optional<fs::path> first;
  for (std::string line : split(*list, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if ((first = pathOfFileURL(line))) break;
  }
  if (!first) return std::nullopt;
  struct stat st {};
  // A folder, an empty file or a missing one gives nothing, and lookAt then goes on to the other
  // content types.
  if (::lstat(first->c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 1) return std::nullopt;
  return DownloadEntry{*first, first->filename().string(), static_cast<int64_t>(st.st_size), {}};
}

// Runs on the request executor and touches no member state, so it returns its findings and leaves
// the sending to pollClipboard. A file takes precedence over rich content, and rich content over
// plain text.
PlatformTransfer::ClipboardLook PlatformTransfer::lookAt(Pasteboard& pb) {
  ClipboardLook look;
  if ((look.file = fileOffered(pb))) return look;

  const std::vector<std::string> types = pb.types();
  bool rich = std::any_of(types.begin(), types.end(), isRichType);
  if (!rich) {
    auto html = pb.data(pt::kHTML, kHTMLScanLimit);
    rich = html && htmlHasImageContent(*html);
  }
  const auto text = pb.data(pt::kPlainText, kClipboardLimit);
  const std::string fetch = noticeText({{"type", "clipboard-text"}, {"fetch", true}});
  // Empty text beside other types does not count as text and falls through to the rich notice.
  // Empty text with no types at all means an empty clipboard and ends here without a notice.
  if (text && !rich && (!text->empty() || types.empty())) {
    if (text->empty() || text->size() > kClipboardLimit) return look;
    // Longer text is announced without its content; the fetch flag tells the viewer to ask for it.
    if (text->size() > kInlineTextLimit) {
      look.notice = fetch;
      return look;
    }
    look.notice = noticeText({{"type", "clipboard-text"}, {"text", *text}});
    // Text full of control characters can grow sixfold in JSON; what a data channel cannot carry is fetched.
    if (look.notice.size() > kNoticeLimit) look.notice = fetch;
    return look;
  }
  // Types without readable text are still announced as rich; nothing is sent when there are
  // neither types nor text.
  if (!text && types.empty() && !rich) return look;
  look.notice = noticeText({{"type", "clipboard-rich"}});
  return look;
}

// Keeps the newest kDownloadSlots offers. The oldest token is removed from the map and the queue
// together so that the two stay in step, and downloadEntry then no longer finds it.
void PlatformTransfer::offerFile(DownloadEntry entry) {
  entry.token = options_.makeToken();
  while (downloadOrder_.size() >= kDownloadSlots) {
    downloads_.erase(downloadOrder_.front());
    downloadOrder_.pop_front();
  }
  // Stored before the event goes out, so a viewer that answers at once already finds its token.
  downloads_[entry.token] = entry;
  downloadOrder_.push_back(entry.token);
  emitClipboardEvent(
      {{"type", "clipboard-file"}, {"name", entry.name}, {"size", entry.size}, {"token", entry.token}});
}

asio::awaitable<void> PlatformTransfer::pollClipboard() {
  // Keeps the object alive while the coroutine is suspended, as the local copy of pasteboard_ does
  // for the clipboard being read on another executor.
  auto self = shared_from_this();
  if (!pasteboard()) co_return;
  std::shared_ptr<Pasteboard> pb = pasteboard_;
  const int64_t count = pb->changeCount();
  if (count == lastChangeCount_) co_return;
  // Recorded before the read. If another program copies meanwhile, the count moves on and the next
  // poll picks it up. If this process writes, lastChangeCount_ itself changes, say from 7 to 8,
  // and the comparison after the read discards the result.
  lastChangeCount_ = count;

  auto read = [pb] { return lookAt(*pb); };
  auto op = runOn(requestExecutor(), std::move(read));
  ClipboardLook look = co_await std::move(op);
  // A write of this process while the owner was asked made the clipboard ours: what was read is stale.
  if (lastChangeCount_ != count) co_return;
  if (look.file) {
    offerFile(std::move(*look.file));
  } else if (!look.notice.empty() && onClipboardEvent_) {
    onClipboardEvent_(look.notice);
  }
}

// Returns a copy, so a download keeps its entry even when offerFile later evicts the token.
std::optional<PlatformTransfer::DownloadEntry> PlatformTransfer::downloadEntry(const std::string& token) const {
  auto it = downloads_.find(token);
  if (it == downloads_.end()) return std::nullopt;
  return it->second;
}

fs::path PlatformTransfer::clipboardDirectory() const {
  return options_.temporaryDirectory() / kClipboardFolderName;
}

void PlatformTransfer::cleanClipboardDirectory() {
  fs::path dir;
  try {
    dir = clipboardDirectory();
  } catch (const std::exception&) {
    return;
  }
  // One day in seconds. An entry is judged by its own modification time, so an old folder goes
  // together with its contents.
  const double cutoff = now() - 86400;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    // Hidden entries are left alone whatever their age.
    if (entry.filename().string().front() == '.') continue;
    struct stat st {};
    double modified = -1e300;  // unreadable: the distant past
    if (::lstat(entry.c_str(), &st) == 0) modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (modified < cutoff) {
      std::error_code ignored;
      fs::remove_all(entry, ignored);  // a link is removed itself, never followed
    }
  }
}

// ---- reading and writing ------------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> PlatformTransfer::clipboardText() {
  auto self = shared_from_this();
  if (!pasteboard()) co_return std::nullopt;
  std::shared_ptr<Pasteboard> pb = pasteboard_;
  auto read = [pb] { return pb->data(pt::kPlainText, kClipboardLimit); };
  auto op = runOn(requestExecutor(), std::move(read));
  std::optional<std::string> text = co_await std::move(op);
  // Text above the limit counts as no text; it is not cut.
  if (!text || text->size() > kClipboardLimit) co_return std::nullopt;
  co_return text;
}

void PlatformTransfer::setClipboard(const std::optional<std::string>& text, const std::optional<std::string>& html) {
  const size_t t = text ? text->size() : 0;
  const size_t h = html ? html->size() : 0;
  // The sizes are tested singly before their sum, so t + h cannot wrap around. The limit covers
  // both forms together.
  if (t > kClipboardLimit || h > kClipboardLimit || t + h > kClipboardLimit)
    throw PlatformError("Clipboard content exceeds 2 MB limit.", 413);
  Pasteboard* pb = pasteboard();
  if (!pb) throw PlatformError("The clipboard is unavailable without an X display.", 500);
  std::vector<PasteboardItem> items;
  const bool htmlSet = html && !html->empty();
  if (htmlSet) items.push_back({std::string(pt::kHTML), *html});
  // Empty text beside HTML is left out, so a program pasting plain text is not handed a blank.
  // Empty text without HTML is still written.
  if (text && !(text->empty() && htmlSet)) items.push_back({std::string(pt::kPlainText), *text});
  pb->write(std::move(items));
  // Marks this write as seen, so pollClipboard does not send it back to the viewers and drops a
  // read that was under way.
  lastChangeCount_ = pb->changeCount();
}

std::vector<PlatformTransfer::ResolvedClipboardFile> PlatformTransfer::resolveClipboardFiles(
    const std::vector<std::string>& names) {
  // Names that are malformed or lead nowhere are skipped one by one; this error is thrown when the
  // folder is unusable or no name is left.
  const PlatformError none("No valid clipboard files.", 400);
  fs::path root;
  try {
    root = clipboardDirectory();
  } catch (const std::exception&) {
    throw none;
  }
  if (fileType(root) != S_IFDIR) throw none;
  std::vector<ResolvedClipboardFile> out;
  for (const auto& name : names) {
    auto components = validRelativePath(name, false);
    if (!components) continue;
    fs::path at = root;
    std::optional<ResolvedClipboardFile> taken;
    for (size_t i = 0; i < components->size(); ++i) {
      // Descends one component at a time. A level above the last that is not a folder ends the
      // walk with taken still empty, so that name is skipped.
      at /= (*components)[i];
      const uint32_t type = fileType(at);
      const bool last = i + 1 == components->size();
      if (!last) {
        if (type != S_IFDIR) break;
        continue;
      }
      // Sockets, devices and other kinds match neither test and are left out.
      if (type == S_IFREG) taken = ResolvedClipboardFile{at, true};
      if (type == S_IFDIR) taken = ResolvedClipboardFile{at, false};
    }
    if (taken) out.push_back(*taken);
  }
  if (out.empty()) throw none;
  return out;
}

void PlatformTransfer::writeFilesToPasteboard(const std::vector<ResolvedClipboardFile>& files) {
  if (files.empty()) return;
  Pasteboard* pb = pasteboard();
  if (!pb) throw PlatformError("The clipboard is unavailable without an X display.", 500);
  std::string uris;
  // CR LF ends a line in a URI list; fileOffered strips the CR when reading one.
  for (const auto& f : files) uris += fileURLOf(f.fileURL) + "\r\n";
  std::vector<PasteboardItem> items;
  // A single image is offered as its bytes as well as its file, so programs that paste pictures
  // but not files can use it.
  if (files.size() == 1 && files[0].isFile) {
    static const std::vector<std::string> kImageExtensions = {"png", "jpg", "jpeg", "webp", "gif"};
    const std::string ext = asciiLower(extensionOf(files[0].fileURL.filename().string()));
    std::error_code ec;
    const auto size = fs::file_size(files[0].fileURL, ec);
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end() && !ec &&
        static_cast<int64_t>(size) <= kImageLimit) {
      std::ifstream in(files[0].fileURL, std::ios::binary);
      // The extra parentheses around the first argument keep this from being parsed as a function
      // declaration.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The extension makes the file a candidate, but its bytes decide the type: a JPEG named
      // "a.png" is offered as image/jpeg. A file that could not be read gives no bytes and so no
      // image item.
      if (auto type = imageTypeOf(bytes)) items.push_back({*type, std::move(bytes)});
    }
  }
  items.push_back({std::string(pt::kFileURLs), uris});
  pb->write(std::move(items));
  lastChangeCount_ = pb->changeCount();
}

// Names are resolved before anything is written, so a list without a usable name throws and leaves
// the clipboard as it was.
void stageClipboardFiles(PlatformTransfer& transfer, const std::vector<std::string>& names) {
  transfer.writeFilesToPasteboard(transfer.resolveClipboardFiles(names));
}

// ---- names --------------------------------------------------------------------------------------------------

bool PlatformTransfer::isValidTransferID(std::string_view id) {
  return !id.empty() && id.size() <= 48 && !containsInvalidIDCharacter(id);
}

// Gives the components of a path that stays below its base when joined to it. With decode the
// checks see the decoded text, so an escaped ".." is refused too. "a/b.txt" gives two components;
// "a//b", "/a" and "../b" give nothing.
std::optional<std::vector<std::string>> PlatformTransfer::validRelativePath(std::string_view path, bool decode) {
  std::string text(path);
  if (decode) {
    auto decoded = percentDecoded(path);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
  }
  if (text.empty() || text.size() > 1024 || text.front() == '/' || text.back() == '/' ||
      text.find('\\') != std::string::npos || containsControlCharacter(text))
    return std::nullopt;
  auto pieces = split(text, '/');
  if (pieces.empty() || pieces.size() > 32) return std::nullopt;
  for (const auto& p : pieces)
    if (p.empty() || p == "." || p == ".." || p.size() > 255 || p.find(':') != std::string::npos) return std::nullopt;
  return pieces;
}

// Compares whole components: "/a/../b" matches, "/a/..b" does not.
bool PlatformTransfer::hasParentReference(std::string_view path) {
  for (const auto& p : split(path, '/'))
    if (p == "..") return true;
  return false;
}

std::string PlatformTransfer::sanitizedFileName(std::string_view name, int64_t nowSeconds) {
  // Decoding comes first so that an escaped slash separates too: "a%2Fb.txt" ends up as "b.txt".
  // Text that cannot be decoded is used as it came.
  std::string s = percentDecoded(name).value_or(std::string(name));
  // The last component of the text read as a path; a text of slashes alone is "/".
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s != "/") {
    const size_t slash = s.rfind('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
  }
  // After the cut above, a slash is left just when the whole text is "/", which becomes "_".
  std::replace(s.begin(), s.end(), '/', '_');
  std::replace(s.begin(), s.end(), ':', '_');
  // Trimmed before control characters are replaced, so a newline at the end disappears instead of
  // turning into an underscore.
  s = std::string(trim(s, " \t\n\r\v\f"));
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (!isValidUTF8(s)) s = stringFromCBuffer(std::span<const char>(s.data(), s.size()));
  // Checked last, because trimming can leave nothing, as with a name made of spaces.
  if (s.empty() || s == "." || s == "..") s = "file-" + std::to_string(nowSeconds);
  return s;
}

// ---- permitted folders ----------------------------------------------------------------------------------------

std::optional<std::string> PlatformTransfer::registerProbedFolder(const std::string& path) {
  if (path.empty() || path.front() != '/' || hasParentReference(path) || !isDirectoryAt(path)) return std::nullopt;
  auto resolved = resolvedPath(path);
  if (!resolved || !isWritableDirectory(*resolved)) return std::nullopt;
  // The resolved path is the key, so different links to one folder share an entry, and
  // validateDestinationFolder looks it up by the same form.
  const std::string key = resolved->string();
  const double t = now();
  std::lock_guard lock(cacheLock_);
  auto& folders = cache_.probedFolders;
  if (folders.size() >= kProbedFolderLimit) {
    // Expired entries without a lease go first. If the table is still full, the unleased entry
    // closest to expiry goes next. Leased folders are kept, so the table may exceed its limit when
    // nothing else can be evicted.
    std::erase_if(folders, [&](const auto& kv) { return kv.second.useCount == 0 && kv.second.expiry <= t; });
    while (folders.size() >= kProbedFolderLimit) {
      auto oldest = folders.end();
      for (auto it = folders.begin(); it != folders.end(); ++it)
        if (it->second.useCount == 0 && (oldest == folders.end() || it->second.expiry < oldest->second.expiry))
          oldest = it;
      if (oldest == folders.end()) break;
      folders.erase(oldest);
    }
  }
  // An entry that is already there keeps its use count; its window just starts again.
  auto& entry = folders[key];
  entry.expiry = t + kFolderWindow;
  return key;
}

// A malformed path or one that is no folder gives 400; a folder that is not writable or not
// registered gives 403. Success renews the folder's window.
PlatformTransfer::ValidatedFolder PlatformTransfer::validateDestinationFolder(const std::string& folder,
                                                                               bool takeLease) {
  const PlatformError invalid("Invalid destination folder.", 400);
  auto decoded = percentDecoded(folder);
  if (!decoded) throw invalid;
  std::string path = std::move(*decoded);
  if (path.empty() || path.size() > 2048 || path.front() != '/' || path.find('\\') != std::string::npos ||
      hasParentReference(path) || containsControlCharacter(path))
    throw invalid;
  // Drops one trailing slash, but leaves "/" itself intact.
  if (path.size() >= 2 && path.back() == '/') path.pop_back();
  if (!isDirectoryAt(path)) throw invalid;
  auto resolved = resolvedPath(path);
  if (!resolved || !isWritableDirectory(*resolved)) throw PlatformError("Destination folder is not writable.", 403);
  const std::string key = resolved->string();
  const double t = now();
  {
    std::lock_guard lock(cacheLock_);
    auto it = cache_.probedFolders.find(key);
    // A lease outlasts the window: with an expiry of 500 and a use count of 1, the folder is still
    // accepted at 600.
    if (it == cache_.probedFolders.end() || !(it->second.useCount > 0 || t < it->second.expiry))
      throw PlatformError("Destination folder is not permitted.", 403);
    // Taken under the same lock as the check, so registerProbedFolder cannot evict the folder in
    // between.
    if (takeLease) ++it->second.useCount;
    it->second.expiry = t + kFolderWindow;
  }
  ValidatedFolder out{*resolved, {}};
  if (takeLease) {
    std::weak_ptr<PlatformTransfer> weak = weak_from_this();
    // The flag is shared by copies of releaseLease, so however often they are called the count
    // drops once. The weak reference keeps an outstanding lease from prolonging the object's life.
    auto once = std::make_shared<std::once_flag>();
    out.releaseLease = [weak, once, key] {
      std::call_once(*once, [&] {
        if (auto self = weak.lock()) self->releaseFolderLease(key);
      });
    };
  }
  return out;
}

void PlatformTransfer::releaseFolderLease(const std::string& resolvedPath) {
  const double t = now();
  std::lock_guard lock(cacheLock_);
  auto it = cache_.probedFolders.find(resolvedPath);
  if (it == cache_.probedFolders.end()) return;
  it->second.useCount = std::max<int64_t>(it->second.useCount - 1, 0);
  // The window restarts when the use ends, so a long upload does not leave its folder expired the
  // moment it finishes.
  it->second.expiry = t + kFolderWindow;
}

bool PlatformTransfer::isFolderPermitted(const std::string& resolvedPath) {
  const double t = now();
  std::lock_guard lock(cacheLock_);
  auto it = cache_.probedFolders.find(resolvedPath);
  // The same test as in validateDestinationFolder, but without renewing the window.
  return it != cache_.probedFolders.end() && (it->second.useCount > 0 || t < it->second.expiry);
}

int64_t PlatformTransfer::folderUseCount(const std::string& resolvedPath) {
  std::lock_guard lock(cacheLock_);
  auto it = cache_.probedFolders.find(resolvedPath);
  // -1 means the folder is not in the table, as opposed to 0 for one without a lease.
  return it == cache_.probedFolders.end() ? -1 : it->second.useCount;
}

// ---- folders and files ----------------------------------------------------------------------------------------

void PlatformTransfer::storeReservation(CacheState& state, const std::string& key, const std::string& name,
                                        double t) {
  // The caller must hold cacheLock_. Stale reservations go first, then the least recently used
  // until there is room for one more.
  auto& r = state.reservations;
  if (r.size() >= kReservationLimit) {
    std::erase_if(r, [&](const auto& kv) { return t - kv.second.lastUsed > kReservationWindow; });
    while (r.size() >= kReservationLimit) {
      auto oldest = std::min_element(r.begin(), r.end(), [](const auto& a, const auto& b) {
        return a.second.lastUsed < b.second.lastUsed;
      });
      r.erase(oldest);
    }
  }
  r[key] = DirReservationEntry{name, t};
}

std::string PlatformTransfer::reserveDirectory(const std::string& key, const std::string& name, const Folder& base,
                                               MadeFolders* made) {
  const PlatformError failed("Could not reserve destination directory.", 500);
  // Held across mkdirat as well, so two uploads with the same key cannot both create a folder: the
  // second finds the first one's reservation and gets its name.
  std::lock_guard lock(cacheLock_);
  const double t = now();
  auto it = cache_.reservations.find(key);
  if (it != cache_.reservations.end()) {
    if (t - it->second.lastUsed <= kReservationWindow) {
      it->second.lastUsed = t;
      return it->second.name;
    }
    cache_.reservations.erase(it);
  }
  // Tries "name", then "name (1)" up to "name (999)". mkdirat fails on an existing entry, so
  // creating the folder is also the test for a free name.
  for (int n = 0; n <= 999; ++n) {
    const std::string candidate = n == 0 ? name : name + " (" + std::to_string(n) + ")";
    if (::mkdirat(base.fd.get(), candidate.c_str(), 0755) == 0) {
      storeReservation(cache_, key, candidate, t);
      // The descriptor is duplicated because base keeps its own, while made needs one to remove
      // the folder later.
      if (made) made->add(UniqueFD(::fcntl(base.fd.get(), F_DUPFD_CLOEXEC, 0)), candidate);
      return candidate;
    }
    // Another number helps when the name is taken, not with errors such as a full disk or missing
    // rights.
    if (errno != EEXIST) throw failed;
  }
  throw failed;
}

// O_NOFOLLOW guards just the last component of an open, so the path is opened level by level from
// the root, and a link at any level fails. Callers therefore need a path whose links are already
// resolved.
PlatformTransfer::Folder PlatformTransfer::openFolder(const fs::path& path) {
  if (!path.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "not an absolute path");
  UniqueFD fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "/");
  for (const auto& part : path.relative_path()) {
    // A path ending in a slash yields an empty last component.
    if (part.empty()) continue;
    UniqueFD next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw std::system_error(errno, std::generic_category(), path.string());
    fd = std::move(next);
  }
  return Folder{path, std::move(fd)};
}

PlatformTransfer::Folder PlatformTransfer::createSubdirectory(const Folder& base,
                                                              const std::vector<std::string>& components,
                                                              MadeFolders* made) {
  const PlatformError notDirectory("Invalid destination directory.", 400);
  const PlatformError failed("Could not create destination subdirectory.", 500);
  // A duplicate, because the loop replaces fd at each level while base must stay open for its
  // owner. Without components the result is base itself under a new descriptor.
  UniqueFD fd(::fcntl(base.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) throw failed;
  fs::path at = base.url;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (const auto& part : components) {
    UniqueFD next(::openat(fd.get(), part.c_str(), kFlags));
    if (!next && errno == ENOENT) {
      // Another upload may create the same level at the same moment; either way it must open as a folder.
      const bool madeHere = ::mkdirat(fd.get(), part.c_str(), 0755) == 0;
      if (!madeHere && errno != EEXIST) throw failed;
      if (madeHere && made) made->add(UniqueFD(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)), part);
      // Opened with the same flags as before, so a link or file that took the name in the meantime
      // is refused as well.
      next.reset(::openat(fd.get(), part.c_str(), kFlags));
    }
    if (!next) {
      // A link opened without following gives ELOOP; anything else that is not a folder gives ENOTDIR.
      if (errno == ELOOP || errno == ENOTDIR) throw notDirectory;
      throw failed;
    }
    fd = std::move(next);
    at /= part;
  }
  return Folder{at, std::move(fd)};
}

namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string cutAtCharacter(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[n] is the first byte cut off. While it continues a UTF-8 character, the cut moves back: a
  // one-byte letter followed by a two-byte one, cut to 2 bytes, keeps just the first letter.
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

// Shortens the base and keeps suffix and extension: "report.pdf" with " (1)" gives "report
// (1).pdf". With a limit of 20 that tail of 8 bytes leaves under 16 for the name, so the extension
// is treated as part of the base and the result is "report.pdf (1)".
std::string PlatformTransfer::fittedFileName(const std::string& name, const std::string& suffix, size_t limit) {
  std::string ext = extensionOf(name);
  std::string base = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
  std::string tail = ext.empty() ? suffix : suffix + "." + ext;
  // An extension that leaves no room for a name is not one worth keeping.
  if (tail.size() + 16 > limit) {
    base = name;
    tail = suffix;
  }
  // The subtraction is unsigned and would wrap if the tail were longer than the limit.
  const size_t room = limit > tail.size() ? limit - tail.size() : 0;
  return cutAtCharacter(base, room) + tail;
}

void PlatformTransfer::MadeFolders::add(UniqueFD parent, std::string name) {
  made_.emplace_back(std::move(parent), std::move(name));
}

void PlatformTransfer::MadeFolders::removeEmpty() {
  // Goes backwards so that inner folders are removed before those holding them. AT_REMOVEDIR fails
  // on a folder with content, so one that has received files stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
  made_.clear();
}

PlatformTransfer::CreatedFile PlatformTransfer::uniqueFileURL(const Folder& folder, const std::string& name) {
  struct TooLong {};
  auto open = [&](const std::string& candidate) -> std::optional<CreatedFile> {
    // O_EXCL makes the test for a free name and the creation one step, so two uploads cannot end
    // up with the same file, and an existing link is not written through.
    int fd = ::openat(folder.fd.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return CreatedFile{folder.url / candidate, UniqueFD(fd)};
    if (errno == EEXIST) return std::nullopt;
    if (errno == ENAMETOOLONG) throw TooLong{};
    throw std::system_error(errno, std::generic_category(), "Could not create the file");
  };
  // The folder's file system says how long a name may be; one that reports more than it takes is met by
  // trying shorter names.
  const long reported = ::fpathconf(folder.fd.get(), _PC_NAME_MAX);
  // Starting from 255, the limit falls to 191, 143, 107 and so on down to 24, where a name still
  // too long ends the search with an error.
  for (size_t limit = reported > 0 ? static_cast<size_t>(reported) : 255;; limit = limit * 3 / 4) {
    try {
      if (auto f = open(fittedFileName(name, "", limit))) return std::move(*f);
      for (int n = 1; n <= 999; ++n)
        if (auto f = open(fittedFileName(name, " (" + std::to_string(n) + ")", limit))) return std::move(*f);
      // The token stands in front, so shortening cuts the end of the original name and not the
      // part that makes it unique.
      if (auto f = open(fittedFileName(options_.makeToken() + "-" + name, "", limit))) return std::move(*f);
      throw std::system_error(EEXIST, std::generic_category(), "Could not create the file");
    } catch (const TooLong&) {
      if (limit < 32) throw std::system_error(ENAMETOOLONG, std::generic_category(), "Could not create the file");
    }
  }
}

}  // namespace mk
