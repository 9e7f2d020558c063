#pragma once
// HTTPS requests of the updater on libcurl: TLS verification on, https only (redirects too), no proxy, no
// cookies or cache. Each request runs on a thread of its own; the awaiting coroutine resumes on its executor.
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "sys/clock.h"

namespace mk {

// What a session of requests is opened with (the updater's makeSessionConfiguration gives a fresh one).
struct UpdateSessionConfiguration {
  // Trust anchors in PEM instead of the system's (tests with their own CA); empty: the system's.
  std::string caFile;
  // Longest silence while connecting or receiving, and the bound on the whole request.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds resourceTimeout{std::chrono::days(7)};
};

struct UpdateResponse {
  long status = 0;  // 0 when the answer was not HTTP
  std::string body;
};

// One download's shared state: the transfer thread's progress observer and completion, and the waiting
// coroutine's cancellation, meet under `lock`, which is never held while a transfer is started or cancelled.
struct ProgressState {
  std::mutex lock;
  uint64_t lastReportNs = 0;
  bool reported = false;
  std::function<void()> cancelTransfer;  // set while the transfer runs
  bool cancelled = false;
};

// GET into memory. Throws UpdateTransportError; a cancellation of the awaiting task throws
// asio::system_error(operation_aborted).
asio::awaitable<UpdateResponse> httpsGet(UpdateSessionConfiguration config, std::string url);

// GET into `destination` (created new, 0600). `onProgress` is called on the transfer thread with the
// fraction received, once the size is announced, at most every 120 ms of `clock`. Gives the HTTP status; the
// file holds the body when that status is 2xx. Throws like httpsGet; the file is removed on any failure.
asio::awaitable<long> httpsDownload(UpdateSessionConfiguration config, std::string url,
                                    std::filesystem::path destination, std::function<void(double)> onProgress,
                                    Clock& clock);

}  // namespace mk
