#include "ui/cli/cli.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "sys/text.h"
#include "ui/product.h"

namespace mk::cli {

const std::vector<std::string>& commandWords() {
  static const std::vector<std::string> words = {"start",  "stop", "url",  "status", "update", "display",
                                                 "direct", "wake", "help", "--help", "-h"};
  return words;
}

std::string usageText() {
  return std::string(
             "Marrowkite - Remote desktop over Tailscale\n"
             "\n"
             "Usage:\n"
             "  marrowkite                         Open the Marrowkite desktop window\n"
             "  marrowkite start [--headless]      Launch host in background and wait until ready\n"
             "  marrowkite stop                    Stop the running Marrowkite host\n"
             "  marrowkite status                  Show host status, URL, displays, and online peers\n"
             "  marrowkite url                     Print this device's HTTPS remote desktop URL\n"
             "  marrowkite update                  Check for updates and install if available\n"
             "  marrowkite display add --width W --height H [--hidpi]\n"
             "                                     Create a virtual display\n"
             "  marrowkite display remove          Remove the virtual display\n"
             "  marrowkite direct on [--port N]    Enable Direct Network (LAN / VPN) listener\n"
             "  marrowkite direct off              Disable Direct Network listener\n"
             "  marrowkite direct rotate-token     Generate a new Direct Network access token\n"
             "  marrowkite wake <peer|mac>         Send Wake-on-LAN packet to an offline peer or MAC\n"
             "  marrowkite --help                  Show this help message\n"
             "\n"
             "Troubleshooting & agent guide: ") +
         kTroubleshootingGuideURL;
}

bool isCLIInvocation(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const std::string& a = args[1];
  if (a == "--daemon" || a == "--headless" || a.starts_with("-psn_")) return false;
  for (const auto& w : commandWords())
    if (a == w) return true;
  return false;
}

// --- local API -------------------------------------------------------------------------------------------

std::optional<nlohmann::json> LocalAPIResult::object() const {
  if (kind != Kind::response || !body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

LocalAPIResult localAPIRequest(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::json>& body, double timeoutSeconds) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  LocalAPIResult result;
  const std::string url = std::string(kLocalAPIBase) + path;
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    result.message = "Invalid local API URL.";
    return result;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.message = "Could not reach local Marrowkite host.";
    return result;
  }
  std::string received;
  std::string payload;
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto addHeader = [&](const char* line) { headers.reset(curl_slist_append(headers.release(), line)); };
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  if (method != "GET" && method != "HEAD") addHeader((std::string("Origin: ") + kLocalAPIBase).c_str());
  if (body) {
    try {
      payload = body->dump();
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
      addHeader("Content-Type: application/json");
    } catch (const nlohmann::json::exception&) {
      // Not serialisable: the request goes out without a body.
    }
  }
  // libcurl would wait for a "100 Continue" before sending a POST body.
  addHeader("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    result.kind = LocalAPIResult::Kind::response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (!received.empty()) result.body = std::move(received);
    return result;
  }
  if (rc == CURLE_COULDNT_CONNECT) {
    result.kind = LocalAPIResult::Kind::notRunning;
    return result;
  }
  result.message = errorText[0] ? errorText : curl_easy_strerror(rc);
  return result;
}

std::optional<std::string> apiErrorMessage(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto e = j.find("error");
  if (e == j.end() || !e->is_string()) return std::nullopt;
  return e->get<std::string>();
}

// --- readers ---------------------------------------------------------------------------------------------

std::optional<int64_t> intOption(std::string_view name, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    std::string_view v = args[i + 1];
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      negative = v[0] == '-';
      v.remove_prefix(1);
    }
    if (v.empty() || v[0] == '+' || v[0] == '-') return std::nullopt;
    // Parsed with the sign so that the lowest value fits.
    std::string digits = (negative ? "-" : "") + std::string(v);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> intOptionError(std::string_view name, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return "Missing number after " + std::string(name) + ".";
    if (!intOption(name, args)) return "Invalid number for " + std::string(name) + ": " + args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> stringField(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim(it->get_ref<const std::string&>(), " \t\n\r\v\f");
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

int64_t intField(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::numeric_limits<int64_t>::max();
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = std::round(it->get<double>());
    // Checked before conversion: no undefined behaviour on huge or non-finite numbers.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// --- output ----------------------------------------------------------------------------------------------

void Context::printLine(const std::string& text) const { out << text << '\n'; }
void Context::printError(const std::string& text) const { err << "Error: " << text << '\n'; }
void Context::printBlock(const std::string& title, const std::vector<std::string>& items,
                         std::ostream& stream) const {
  stream << title << '\n';
  for (const auto& item : items) stream << "  - " << item << '\n';
}

// --- dispatch --------------------------------------------------------------------------------------------

int runCommand(const std::vector<std::string>& args, const Context& c) {
  const std::string& word = args.at(1);
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (word == "help" || word == "--help" || word == "-h") {
    c.printLine(usageText());
    return 0;
  }
  if (word == "start") return runStartCommand(rest, c);
  if (word == "stop") return runStopCommand(c);
  if (word == "url") return runURLCommand(c);
  if (word == "status") return runStatusCommandLine(c);
  if (word == "display") return runDisplayCommand(rest, c);
  if (word == "update") return runUpdateCommand(c);
  if (word == "direct") return runDirectCommand(rest, c);
  if (word == "wake") return runWakeCommand(rest, c);
  c.printError("Unknown command: " + word);
  return 1;
}

void runCLI(const std::vector<std::string>& args, const std::filesystem::path& appBundle, PeerServices& peers) {
  Context c{std::cout, std::cerr, appBundle, peers};
  int status = runCommand(args, c);
  std::cout.flush();
  std::exit(status);
}

}  // namespace mk::cli
