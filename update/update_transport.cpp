/*
 * Runs each request as one blocking libcurl transfer on a separate thread while the calling
 * coroutine waits in awaitOnThread. A public call builds two closures, the work and its cancel
 * function, which share one ProgressState. The work wraps its body sink in a Job for perform,
 * which drives the transfer and turns libcurl's outcome into a status or an exception. Cancelling
 * sets a flag in the shared state and wakes the poll loop, which then gives up.
 */
#include "update/update_transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "update/thread_await.h"
#include "update/updater_error.h"

namespace mk {
namespace {

// libcurl needs its global setup before other calls, and requests may begin on several threads at
// once; call_once makes the others wait until the first has finished it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The multi handle outlives both the transfer thread and a cancellation that raced with its end.
struct Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

// libcurl holds a raw pointer to this during the transfer, so it must stay in place until perform
// returns.
struct Job {
  UpdateSessionConfiguration config;
  std::string url;
  std::function<bool(const char*, size_t)> write;  // false stops the transfer
  std::function<void(curl_off_t total, curl_off_t now)> progress;
  std::shared_ptr<ProgressState> state;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  // A count other than the one offered makes libcurl end the transfer with a write error.
  return job->write(data, size * count) ? size * count : 0;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* job = static_cast<Job*>(user);
  {
    // The lock is released before the observer runs, because the download's observer takes the
    // same non-recursive mutex. Returning 1 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK,
    // which perform reports as a cancellation.
    std::lock_guard lock(job->state->lock);
    if (job->state->cancelled) return 1;
  }
  if (job->progress) job->progress(dltotal, dlnow);
  return 0;
}

// Runs one request to its end on the calling thread. Gives the HTTP status (0 when none came).
long perform(Job& job) {
  globalInit();
  auto multi = std::make_shared<Multi>();
  CURL* easy = curl_easy_init();
  if (!multi->handle || !easy) {
    if (easy) curl_easy_cleanup(easy);
    throw UpdateTransportError("Could not start a network request.");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto& c = job.config;
  curl_easy_setopt(easy, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, c.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Zero would select libcurl's own default here, so the least value passed is 1.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, c.requestTimeout.count())));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds, rounded up: 1500 ms gives 2. Receiving less than 1 byte per second for that
  // long ends the request as timed out.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, (c.requestTimeout.count() + 999) / 1000)));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, c.resourceTimeout.count())));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &job);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &job);

  bool cancelled;
  {
    // Checking the flag and installing the wake-up under one lock leaves no gap: an earlier
    // cancellation is seen here, a later one finds the function. The captured pointer keeps the
    // multi handle alive for a canceller that has already copied it.
    std::lock_guard lock(job.state->lock);
    cancelled = job.state->cancelled;
    if (!cancelled) job.state->cancelTransfer = [multi] { curl_multi_wakeup(multi->handle); };
  }
  CURLcode rc = CURLE_OK;
  if (!cancelled) {
    curl_multi_add_handle(multi->handle, easy);
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi->handle, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi->handle, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done || !running) break;
      {
        std::lock_guard lock(job.state->lock);
        if (job.state->cancelled) {
          cancelled = true;
          break;
        }
      }
      // A wake-up sent between the check above and this call is remembered by libcurl and makes
      // the poll return at once.
      curl_multi_poll(multi->handle, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi->handle, easy);
  }
  {
    // A cancellation that arrived as the transfer was ending still counts, even when the transfer
    // succeeded.
    std::lock_guard lock(job.state->lock);
    job.state->cancelTransfer = nullptr;
    cancelled = cancelled || job.state->cancelled;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK) throw asio::system_error(asio::error::operation_aborted);
  if (rc != CURLE_OK) throw UpdateTransportError(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  return status;
}

// Cancelling the awaiting task marks the transfer cancelled and wakes its thread.
std::function<void()> canceller(std::shared_ptr<ProgressState> state) {
  return [state] {
    // The function is copied under the lock and called after its release. Before the transfer
    // starts it is empty, and the flag alone stops perform.
    std::function<void()> cancel;
    {
      std::lock_guard lock(state->lock);
      state->cancelled = true;
      cancel = state->cancelTransfer;
    }
    if (cancel) cancel();
  };
}

struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

std::function<UpdateResponse()> getWork(UpdateSessionConfiguration config, std::string url,
                                        std::shared_ptr<ProgressState> state) {
  return [config, url, state] {
    UpdateResponse response;
    Job job{config, url, [&](const char* p, size_t n) { return response.body.append(p, n), true; }, nullptr, state};
    response.status = perform(job);
    return response;
  };
}

std::function<long()> downloadWork(UpdateSessionConfiguration config, std::string url, std::filesystem::path destination,
                                   std::function<void(double)> onProgress, Clock* clk,
                                   std::shared_ptr<ProgressState> state) {
  return [=]() -> long {
    FD file;
    // O_EXCL refuses an existing path, and this failure throws before the clean-up below is in
    // force, so a file that was already there is not unlinked.
    file.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0)
      throw std::system_error(errno, std::generic_category(), "Could not create " + destination.string());
    int writeError = 0;
    // One call may store part of the data: after 10000 of 16384 bytes the loop goes on with 6384.
    // The errno is kept because libcurl reports just a generic write error.
    auto write = [&](const char* p, size_t n) {
      while (n) {
        ssize_t w = ::write(file.fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          writeError = w < 0 ? errno : EIO;
          return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    };
    // At most one report per 120 ms, once the size is known.
    auto progress = [&](curl_off_t total, curl_off_t now) {
      if (total < 1 || !onProgress) return;
      const uint64_t t = clk->nowNs();
      {
        std::lock_guard lock(state->lock);
        // The first report passes; after one at 1000 ms, 1100 ms is dropped and 1120 ms passes.
        // The last report may therefore be below 1.0.
        if (state->reported && t - state->lastReportNs < 120'000'000ULL) return;
        state->reported = true;
        state->lastReportNs = t;
      }
      onProgress(std::min(1.0, static_cast<double>(now) / static_cast<double>(total)));
    };
    Job job{config, url, write, progress, state};
    const auto writeFailure = [&](int e) {
      return std::system_error(e, std::generic_category(), "Could not write " + destination.string());
    };
    long status = 0;
    try {
      // The inner handler puts the disk error in place of libcurl's; the outer one removes the
      // file for either, for a cancellation and for a failed fsync.
      try {
        status = perform(job);
      } catch (const UpdateTransportError&) {
        if (writeError) throw writeFailure(writeError);
        throw;
      }
      if (::fsync(file.fd) != 0) throw writeFailure(errno);
    } catch (...) {
      ::unlink(destination.c_str());
      throw;
    }
    // An HTTP error such as 404 is not an exception: its body was written like any other, so the
    // file is removed and the status returned.
    if (status < 200 || status > 299) ::unlink(destination.c_str());
    return status;
  };
}

}  // namespace

// Temporaries stay out of the co_await expressions: GCC 12 destroys some of them twice there.
asio::awaitable<UpdateResponse> httpsGet(UpdateSessionConfiguration config, std::string url) {
  auto state = std::make_shared<ProgressState>();
  std::function<UpdateResponse()> work = getWork(std::move(config), std::move(url), state);
  std::function<void()> cancel = canceller(state);
  UpdateResponse response = co_await awaitOnThread<UpdateResponse>(std::move(work), std::move(cancel));
  co_return response;
}

asio::awaitable<long> httpsDownload(UpdateSessionConfiguration config, std::string url,
                                    std::filesystem::path destination, std::function<void(double)> onProgress,
                                    Clock& clock) {
  // The work keeps a plain pointer to the clock, so the caller's clock must outlive the transfer.
  auto state = std::make_shared<ProgressState>();
  std::function<long()> work =
      downloadWork(std::move(config), std::move(url), std::move(destination), std::move(onProgress), &clock, state);
  std::function<void()> cancel = canceller(state);
  const long status = co_await awaitOnThread<long>(std::move(work), std::move(cancel));
  co_return status;
}

}  // namespace mk
