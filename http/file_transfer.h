#pragma once
// What the HTTP front needs from the host to stream uploads into files and files out as downloads: the
// upload's headers as a request for a destination, the destination the host made for it, and the lookup of
// a download token.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sys/unique_fd.h"

namespace mk {

// The x- headers of one upload request, as sent (absent headers left empty).
struct UploadRequest {
  std::string fileName = "file";            // x-filename
  std::string destination = "downloads";    // x-destination, lower-cased
  std::optional<std::string> relativePath;  // x-relative-path
  std::optional<std::string> transferID;    // x-transfer-id
  bool isDirectory = false;                 // x-entry-type "directory"
  std::optional<std::string> destinationPath;  // x-destination-path
};

struct UploadTarget {
  std::filesystem::path url;  // the created file or directory
  UniqueFD handle;            // open for writing; empty for a directory
  UniqueFD folder;            // the folder holding the file: a broken upload's file is removed by name there
  std::string path;           // reported back: the directory components and the file's name, joined by "/"
  std::function<void()> releaseLease;  // empty without a leased folder
  // A failed upload takes away the folders it made for its path (those still empty); empty when it made none.
  std::function<void()> removeMadeFolders;
};

// Both may throw PlatformError; the upload answers it with its status and message.
using CreateUpload = std::function<asio::awaitable<UploadTarget>(UploadRequest)>;
// The file and its display name for a token, or nothing.
using DownloadLookup =
    std::function<asio::awaitable<std::optional<std::pair<std::filesystem::path, std::string>>>(std::string)>;

// The content-disposition value for a download named `name`: a plain form with anything but printable
// ASCII (and the double quote) replaced by "_", and the percent-encoded UTF-8 form.
std::string attachmentDisposition(const std::string& name);

}  // namespace mk
