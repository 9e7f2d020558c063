#include "media/reverse_control_probe.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <atomic>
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

std::optional<PeerReply> perform(const std::string& url, bool post, const std::string& origin,
                                 const PeerRequestOptions& options, Transfer& t) {
  globalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  const long timeoutMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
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
  if (!origin.empty()) headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  if (rc != CURLE_OK || t.tooLarge) return std::nullopt;
  return PeerReply{status, std::move(t.body)};
}

// Splits an https URL into its origin ("https://host:port", no trailing "/"); nothing when the text is not
// a plain https origin with an optional "/" path.
std::optional<std::string> httpsOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> result;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *user = nullptr, *path = nullptr, *query = nullptr,
         *fragment = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    curl_url_get(u, CURLUPART_USER, &user, 0);
    curl_url_get(u, CURLUPART_PATH, &path, 0);
    curl_url_get(u, CURLUPART_QUERY, &query, 0);
    curl_url_get(u, CURLUPART_FRAGMENT, &fragment, 0);
    const bool plain = scheme && std::string(scheme) == "https" && host && *host && !user && !query && !fragment &&
                       (!path || std::string(path) == "/" || std::string(path).empty());
    if (plain) result = std::string("https://") + host + (port ? std::string(":") + port : std::string());
    for (char* p : {scheme, host, port, user, path, query, fragment}) curl_free(p);
  }
  curl_url_cleanup(u);
  return result;
}

}  // namespace

asio::awaitable<std::optional<PeerReply>> peerRequest(Clock& clock, std::string url, bool post, std::string origin,
                                                      PeerRequestOptions options) {
  // The transfer blocks, so it runs on a thread of its own; the waiter gives up at the time-out on `clock`
  // and tells the transfer to stop at its next progress check.
  auto transfer = std::make_shared<Transfer>();
  // Named, not a temporary in the co_await expression: g++ 12 mishandles such temporaries.
  std::function<void(std::function<void(std::optional<PeerReply>)>)> start =
      [transfer, url, post, origin, options](std::function<void(std::optional<PeerReply>)> resume) {
        std::thread([=]() { resume(perform(url, post, origin, options, *transfer)); }).detach();
      };
  auto result = co_await awaitCallback<std::optional<PeerReply>>(clock, options.timeout, std::move(start));
  if (!result) {
    transfer->abandoned = true;
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

asio::awaitable<void> probeReverseControl(Clock& clock, ReverseControlPeer peer, bool post,
                                          PeerRequestOptions options) {
  if (peer.os != "macOS" && peer.os != "windows" && peer.os != "linux") co_return;
  if (!peer.remoteURL) co_return;
  std::optional<std::string> origin = httpsOrigin(*peer.remoteURL);
  if (!origin) co_return;
  std::string url = *origin + "/api/control-state";
  std::string originHeader = post ? *origin : std::string();
  auto request = peerRequest(clock, std::move(url), post, std::move(originHeader), std::move(options));
  std::optional<PeerReply> reply = co_await std::move(request);
  if (!reply || reply->status != 200) co_return;
  nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) co_return;
  auto it = doc.find("viewing");
  if (it == doc.end() || !it->is_boolean()) co_return;
  if (it->get<bool>() && !post) throw ReverseControlActive();
}

}  // namespace mk
