#include "net/peer_http.h"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sys/timeout.h"

namespace mk {

namespace {

constexpr size_t kReplyLimit = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// A libcurl share handle: DNS answers and TLS sessions shared by every request made through it, from any
// thread. libcurl (and OpenSSL under it) is set up on first use by a transfer's own thread, never by the
// caller's: the per-thread state it leaves behind then goes with that thread.
class PeerSession {
 public:
  CURLSH* handle() {
    std::call_once(made_, [this] {
      globalInit();
      share_ = curl_share_init();
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &PeerSession::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &PeerSession::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      // Not the connection cache: libcurl does not support sharing it between concurrent threads.
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<PeerSession*>(user)->mutexes_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<PeerSession*>(user)->mutexes_[slot(data)].unlock();
  }
  static size_t slot(curl_lock_data data) { return static_cast<size_t>(data) % kSlots; }

  static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
  std::once_flag made_;
  CURLSH* share_ = nullptr;
  std::mutex mutexes_[kSlots];
};

// One easy handle, kept (and with it its live connection) across requests made one after another. Made by
// the first transfer's thread.
class PeerConnection {
 public:
  ~PeerConnection() {
    if (easy_) curl_easy_cleanup(easy_);
  }
  std::mutex mutex;
  // Under `mutex`.
  CURL* easy() {
    if (!easy_) {
      globalInit();
      easy_ = curl_easy_init();
    }
    return easy_;
  }

 private:
  CURL* easy_ = nullptr;
};

namespace {

struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::atomic<bool> abandoned{false};
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kReplyLimit) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abandoned.load() ? 1 : 0;
}

std::optional<PeerReply> perform(const PeerRequest& r, const PeerRequestOptions& options, Transfer& t) {
  globalInit();
  std::shared_ptr<PeerConnection> connection = r.connection ? r.connection : std::make_shared<PeerConnection>();
  std::lock_guard hold(connection->mutex);
  CURL* curl = connection->easy();
  if (!curl) return std::nullopt;
  curl_easy_reset(curl);  // keeps the live connection
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  const long timeoutMs =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count());
  PeerSession& session = r.session ? *r.session : peerURLSession();
  curl_easy_setopt(curl, CURLOPT_SHARE, session.handle());
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs > 0 ? timeoutMs : 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kReplyLimit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  for (const auto& entry : options.connectTo) connectTo = curl_slist_append(connectTo, entry.c_str());
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  if (!r.origin.empty()) headers = curl_slist_append(headers, ("Origin: " + r.origin).c_str());
  if (r.method == "POST") {
    const std::string& body = r.jsonBody ? *r.jsonBody : std::string();
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    headers = curl_slist_append(headers, r.jsonBody ? "Content-Type: application/json" : "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The lists are referenced by the handle until its next reset; take them out before freeing them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  if (rc != CURLE_OK || t.tooLarge) return std::nullopt;
  return PeerReply{status, std::move(t.body)};
}

struct URLParts {
  std::string scheme, host, port, path;
  bool user = false, query = false, fragment = false;
};

std::optional<URLParts> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    URLParts p;
    auto get = [&](CURLUPart part, std::string* into) {
      char* v = nullptr;
      bool present = curl_url_get(u, part, &v, 0) == CURLUE_OK && v;
      if (present && into) *into = v;
      curl_free(v);
      return present;
    };
    get(CURLUPART_SCHEME, &p.scheme);
    get(CURLUPART_HOST, &p.host);
    get(CURLUPART_PORT, &p.port);
    get(CURLUPART_PATH, &p.path);
    p.user = get(CURLUPART_USER, nullptr);
    p.query = get(CURLUPART_QUERY, nullptr);
    p.fragment = get(CURLUPART_FRAGMENT, nullptr);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::shared_ptr<PeerConnection> makePeerConnection() { return std::make_shared<PeerConnection>(); }

PeerSession& peerURLSession() {
  static PeerSession* session = new PeerSession();  // never released: transfers may outlive static teardown
  return *session;
}

PeerSession& relayURLSession() {
  static PeerSession* session = new PeerSession();
  return *session;
}

std::optional<std::string> urlHost(const std::string& url) {
  auto p = parseURL(url);
  if (!p || p->host.empty()) return std::nullopt;
  return p->host;
}

std::optional<std::string> httpsOrigin(const std::string& url) {
  auto p = parseURL(url);
  if (!p || p->scheme != "https" || p->host.empty() || p->user || p->query || p->fragment) return std::nullopt;
  if (!p->path.empty() && p->path != "/") return std::nullopt;
  return "https://" + p->host + (p->port.empty() ? std::string() : ":" + p->port);
}

asio::awaitable<std::optional<PeerReply>> peerRequest(Clock& clock, PeerRequest request, PeerRequestOptions options) {
  // The transfer blocks, so it runs on a thread of its own; the waiter gives up at the time-out on `clock`
  // and tells the transfer to stop at its next progress check.
  auto transfer = std::make_shared<Transfer>();
  // Named, not a temporary in the co_await expression: g++ 12 mishandles such temporaries.
  std::function<void(std::function<void(std::optional<PeerReply>)>)> start =
      [transfer, request, options](std::function<void(std::optional<PeerReply>)> resume) {
        std::thread([=]() { resume(perform(request, options, *transfer)); }).detach();
      };
  auto result = co_await awaitCallback<std::optional<PeerReply>>(clock, options.timeout, std::move(start));
  if (!result) {
    transfer->abandoned = true;
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

}  // namespace mk

namespace mk {

asio::awaitable<std::optional<PeerReply>> PeerClient::send(PeerRequest request, Nanos timeout) const {
  PeerRequestOptions options = requests;
  options.timeout = timeout;
  // Started as named values, not temporaries inside the co_await expression (g++ 12).
  if (transport) {
    auto op = transport(std::move(request), std::move(options));
    co_return co_await std::move(op);
  }
  auto op = peerRequest(timer(), std::move(request), std::move(options));
  co_return co_await std::move(op);
}

}  // namespace mk
