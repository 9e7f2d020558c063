// The host controller's clipboard and file operations: the clipboard route's reads and writes, staged files,
// the destination of each upload and the lookup of downloads.
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "host/host_controller.h"
#include "platform/platform_transfer.h"
#include "sys/errors.h"
#include "sys/paths.h"
#include "sys/text_checks.h"

namespace mk {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The user's Desktop or Downloads folder, made when missing (as a browser makes its download folder), opened
// without following links below its resolved path.
PlatformTransfer::Folder openUserFolder(const fs::path& path, const char* what) {
  const PlatformError unavailable(std::string("The ") + what + " folder is unavailable.", 500);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw unavailable;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) throw unavailable;
  try {
    return PlatformTransfer::openFolder(resolved);
  } catch (const std::system_error&) {
    throw unavailable;
  }
}

// The staging folder: made private to the user, and refused when it is anything but our own folder.
PlatformTransfer::Folder openClipboardFolder(PlatformTransfer& transfer) {
  const fs::path dir = transfer.clipboardDirectory();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  try {
    ensurePrivateDirectory(dir);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::operation_not_permitted) throw PlatformError("Invalid clipboard directory.", 500);
    throw;
  }
  transfer.cleanClipboardDirectory();
  try {
    return PlatformTransfer::openFolder(dir);
  } catch (const std::system_error&) {
    throw PlatformError("Invalid clipboard directory.", 500);
  }
}

}  // namespace

PlatformTransfer& HostController::transfer() {
  if (!transfer_) {
    PlatformTransfer::Options o;
    o.pasteboard = pasteboard_;
    o.clock = clock_;
    o.executor = executor();
    o.temporaryDirectory = temporaryDirectory_;
    o.requestExecutor = clipboardRequests_;
    transfer_ = PlatformTransfer::create(std::move(o));
  }
  return *transfer_;
}

asio::awaitable<std::string> HostController::clipboardText() {
  auto self = shared_from_this();
  auto op = transfer().clipboardText();
  std::optional<std::string> text = co_await std::move(op);
  co_return text.value_or("");
}

void HostController::setClipboard(std::optional<std::string> text, std::optional<std::string> html) {
  transfer().setClipboard(text, html);
}

void HostController::stageClipboardFiles(const std::vector<std::string>& names) {
  mk::stageClipboardFiles(transfer(), names);
}

asio::awaitable<UploadTarget> HostController::resolveUploadDestination(UploadRequest request) {
  auto self = shared_from_this();
  auto resolve = [](std::shared_ptr<HostController> self, UploadRequest r) -> asio::awaitable<UploadTarget> {
    PlatformTransfer& t = self->transfer();
    const std::string id = r.transferID.value_or("");
    if (!id.empty() && !PlatformTransfer::isValidTransferID(id)) throw PlatformError("Invalid transfer ID.", 400);

    std::vector<std::string> dirs;
    std::string name;
    if (r.relativePath && !r.relativePath->empty()) {
      auto components = PlatformTransfer::validRelativePath(*r.relativePath, true);
      if (!components) throw PlatformError("Invalid relative path.", 400);
      dirs = std::move(*components);
      if (!r.isDirectory) {
        name = dirs.back();
        dirs.pop_back();
      }
    } else {
      // A NUL would cut the name short for whoever reads it later.
      if (percentDecoded(r.fileName).value_or(r.fileName).find('\0') != std::string::npos)
        throw PlatformError("Invalid file name.", 400);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               self->clock().wallNow().time_since_epoch()).count();
      name = PlatformTransfer::sanitizedFileName(r.fileName, seconds);
      if (r.isDirectory) dirs = {name};
    }

    std::function<void()> releaseLease;
    auto made = std::make_shared<PlatformTransfer::MadeFolders>();
    try {
      PlatformTransfer::Folder base;
      if (r.destination == "folder") {
        if (!r.destinationPath || r.destinationPath->empty()) throw PlatformError("Missing destination folder.", 400);
        auto folder = t.validateDestinationFolder(*r.destinationPath, !r.isDirectory);
        releaseLease = folder.releaseLease;
        try {
          base = PlatformTransfer::openFolder(folder.url);
        } catch (const std::system_error&) {
          throw PlatformError("Invalid destination folder.", 400);
        }
      } else if (r.destination == "desktop") {
        base = openUserFolder(desktopDirectory(), "Desktop");
      } else if (r.destination == "clipboard") {
        base = openClipboardFolder(t);
      } else {
        base = openUserFolder(downloadsDirectory(), "Downloads");
      }

      if (r.destination == "clipboard") {
        if (!id.empty()) dirs.insert(dirs.begin(), id);
      } else if (!id.empty() && !dirs.empty()) {
        dirs[0] = t.reserveDirectory(r.destination + '\x1f' + id + '\x1f' + dirs[0], dirs[0], base, made.get());
      }
      PlatformTransfer::Folder folder = PlatformTransfer::createSubdirectory(base, dirs, made.get());

      UploadTarget target;
      if (!made->empty()) target.removeMadeFolders = [made] { made->removeEmpty(); };
      if (r.isDirectory) {
        target.url = folder.url;
        target.path = joined(dirs);
        co_return target;
      }
      auto file = t.uniqueFileURL(folder, name);
      dirs.push_back(file.url.filename().string());
      target.url = file.url;
      target.handle = std::move(file.handle);
      target.folder = std::move(folder.fd);
      target.path = joined(dirs);
      target.releaseLease = std::move(releaseLease);
      co_return target;
    } catch (...) {
      made->removeEmpty();
      if (releaseLease) releaseLease();
      throw;
    }
  };
  auto ex = executor();
  auto resolved = resolve(std::move(self), std::move(request));
  co_return co_await asio::co_spawn(ex, std::move(resolved), asio::use_awaitable);
}

asio::awaitable<std::optional<std::pair<fs::path, std::string>>> HostController::lookupDownload(std::string token) {
  auto self = shared_from_this();
  auto find = [](std::shared_ptr<HostController> self,
                 std::string token) -> asio::awaitable<std::optional<std::pair<fs::path, std::string>>> {
    auto entry = self->transfer().downloadEntry(token);
    if (!entry) co_return std::nullopt;
    co_return std::make_pair(entry->url, entry->name);
  };
  auto ex = executor();
  auto found = find(std::move(self), std::move(token));
  co_return co_await asio::co_spawn(ex, std::move(found), asio::use_awaitable);
}

}  // namespace mk
