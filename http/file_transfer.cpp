#include "http/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "http/file_io.h"
#include "http/host_http_server.h"
#include "http/kite_http_connection.h"
#include "sys/errors.h"
#include "sys/text.h"
#include "sys/transfer_pacer.h"
#include "sys/utf8.h"

namespace mk {

namespace {

std::optional<std::string> headerValue(const HTTPRequest& request, const char* name) {
  if (const std::string* v = request.header(name)) return *v;
  return std::nullopt;
}

// The error reply of an upload, without "code" and "authRequired".
HostResponse uploadError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FramingError& e) {
    return errorResponse("Invalid HTTP request body.", e.status());
  } catch (const PlatformError& e) {
    return errorResponse(e.what(), e.status());
  } catch (const std::exception& e) {
    return errorResponse(e.what(), 500);
  } catch (...) {
    return errorResponse("Upload failed.", 500);
  }
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Could not write the uploaded file");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string attachmentDisposition(const std::string& name) {
  std::string plain;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len > name.size() || !isValidUTF8(std::string_view(name).substr(i, len))) len = 1;
    plain.push_back(len == 1 && c >= 0x20 && c <= 0x7E && c != '"' ? static_cast<char>(c) : '_');
    i += len;
  }
  const std::string encoded = isValidUTF8(name) ? percentEncodePath(name) : "download";
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

asio::awaitable<HostResponse> HostHTTPServer::handleUpload(HTTPRequest& request) {
  UploadRequest wanted;
  if (auto v = headerValue(request, "x-filename")) wanted.fileName = *v;
  wanted.relativePath = headerValue(request, "x-relative-path");
  wanted.transferID = headerValue(request, "x-transfer-id");
  if (auto v = headerValue(request, "x-entry-type")) wanted.isDirectory = asciiLower(*v) == "directory";
  if (auto v = headerValue(request, "x-destination")) wanted.destination = asciiLower(*v);
  wanted.destinationPath = headerValue(request, "x-destination-path");
  const std::string destination = wanted.destination;

  UploadTarget target;
  std::exception_ptr failure;
  try {
    if (!options_.createUpload) throw PlatformError("Uploads are not available on this host.", 503);
    target = co_await options_.createUpload(std::move(wanted));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return uploadError(failure);
  auto release = [&target] {
    if (auto fn = std::exchange(target.releaseLease, nullptr)) fn();
  };
  auto reply = [&](int64_t size) {
    try {
      return jsonResponse({{"name", target.url.filename().string()},
                           {"path", target.path},
                           {"destination", destination},
                           {"size", size}});
    } catch (const std::exception& e) {
      return errorResponse(e.what(), 500);
    }
  };

  if (!target.handle) {
    try {
      for (;;) {
        auto chunk = co_await request.connection->readBodyChunk();
        if (!chunk) break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (auto remove = std::exchange(target.removeMadeFolders, nullptr)) {
        try {
          auto op = runOnFileIO(remove);
          co_await std::move(op);
        } catch (...) {
          remove();  // the task is being cancelled: clean up here
        }
      }
    }
    release();
    if (failure) co_return uploadError(failure);
    co_return reply(0);
  }

  // Strictly one write in flight: the next piece is read only after the previous one is on disk. Small
  // pieces are gathered up to one write's worth; large ones go out as they came.
  const int fd = target.handle.get();
  std::string pending;
  int64_t written = 0;
  try {
    while (auto chunk = co_await request.connection->readBodyChunk()) {
      co_await pacer_->pace(static_cast<int64_t>(chunk->size()));
      if (pending.empty() && chunk->size() >= kUploadWriteSize) {
        auto writeChunk = [&] { writeAll(fd, chunk->data(), chunk->size()); };
        co_await runOnFileIO(writeChunk);
        written += static_cast<int64_t>(chunk->size());
        continue;
      }
      pending.append(*chunk);
      if (pending.size() >= kUploadWriteSize) {
        auto writePending = [&] { writeAll(fd, pending.data(), pending.size()); };
        co_await runOnFileIO(writePending);
        written += static_cast<int64_t>(pending.size());
        pending.clear();
      }
    }
    auto finish = [&] {
      writeAll(fd, pending.data(), pending.size());
      if (::close(target.handle.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not close the uploaded file");
    };
    co_await runOnFileIO(finish);
    written += static_cast<int64_t>(pending.size());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A broken upload leaves no file behind, nor the folders it made for it. The removal goes by name in the
    // folder the file was made in.
    auto discard = [&target] {
      target.handle.reset();
      if (target.folder) ::unlinkat(target.folder.get(), target.url.filename().c_str(), 0);
      target.folder.reset();
      if (auto remove = std::exchange(target.removeMadeFolders, nullptr)) remove();
    };
    try {
      co_await runOnFileIO(discard);
    } catch (...) {
      discard();  // the task is being cancelled: clean up here
    }
    release();
    co_return uploadError(failure);
  }
  release();
  co_return reply(written);
}

asio::awaitable<HostResponse> HostHTTPServer::handleDownload(HTTPRequest& request) {
  auto gone = [] { return errorResponse("File is no longer available.", 404); };
  auto token = request.query.find("token");
  if (token == request.query.end() || token->second.empty() || !options_.downloadLookup) co_return gone();
  auto found = co_await options_.downloadLookup(token->second);
  if (!found) co_return gone();
  const std::filesystem::path file = found->first;
  struct Opened {
    int fd = -1;
    int64_t size = 0;
  };
  auto openFile = [&file] {
    Opened o;
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return o;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
      ::close(fd);
      return o;
    }
    o.fd = fd;
    o.size = st.st_size;
    return o;
  };
  Opened opened = co_await runOnFileIO(openFile);
  if (opened.fd < 0) co_return gone();
  HostResponse response;
  response.status = 200;
  response.headers = {{"content-type", "application/octet-stream"},
                      {"cache-control", "no-store"},
                      {"x-frame-options", "DENY"},
                      {"content-disposition", attachmentDisposition(found->second)}};
  response.file.emplace(opened.fd, opened.size);
  co_return response;
}

}  // namespace mk
