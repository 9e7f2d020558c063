/*
 * Runs the Tailscale command-line tool and turns its JSON status into node lists, a check for the
 * HTTPS route and the identity of a viewing device. Both peers and identifyViewer take the same
 * path: tailscalePath picks a working binary, runningStatus runs it and parses the output, and the
 * caller reads the resulting State. No result is kept between calls, so a successful call starts
 * the tool at least twice, once to probe it and once for the status. Cancellation leaves as a
 * system_error with operation_aborted, a refused or failed tool run as AccessError with a retry
 * flag, and malformed JSON as PlatformError.
 */
#include "net/ts_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "sys/errors.h"
#include "sys/platform_description.h"
#include "sys/process.h"
#include "sys/text.h"
#include "sys/text_checks.h"
#include "sys/utf8.h"

extern char** environ;

namespace mk {

namespace {

using nlohmann::json;

bool hostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::vector<std::string> toolEnvironment() {
  std::vector<std::string> env;
  // An inherited TERM is dropped before TERM=dumb is added, so the child gets exactly one entry.
  // With two, the one that counts would depend on how the child searches its environment.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  env.emplace_back("TERM=dumb");
  return env;
}

// Uses the code asio gives its own cancelled operations. The catch in tailscalePath tells a
// cancellation from a failed candidate by this code alone.
[[noreturn]] void throwCancelled() { throw std::system_error(asio::error::operation_aborted); }

// A missing key, a null and a value of another type all give nullopt, so get is reached only for a
// string and cannot throw a type error.
std::optional<std::string> optionalString(const json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<TSAccess::Node> nodeFrom(const json& o) {
  if (!o.is_object()) return std::nullopt;
  auto id = optionalString(o, "ID");
  auto dns = optionalString(o, "DNSName");
  auto os = optionalString(o, "OS");
  auto online = o.find("Online");
  // These four fields are required, and a node lacking one is dropped whole. The fields read
  // further down are optional and leave their defaults when absent or of the wrong type.
  if (!id || !dns || !os || online == o.end() || !online->is_boolean()) return std::nullopt;
  TSAccess::Node n;
  n.id = *id;
  n.dnsName = *dns;
  n.os = *os;
  n.online = online->get<bool>();
  if (auto a = o.find("Active"); a != o.end() && a->is_boolean()) n.active = a->get<bool>();
  if (auto ips = o.find("TailscaleIPs"); ips != o.end() && ips->is_array()) {
    bool strings = true;
    for (const auto& e : *ips) strings = strings && e.is_string();
    if (strings)
      for (const auto& e : *ips) n.addresses.push_back(e.get<std::string>());
  }
  n.curAddr = optionalString(o, "CurAddr");
  n.relay = optionalString(o, "Relay");
  n.lastSeen = optionalString(o, "LastSeen");
  return n;
}

// Only "Starting" is retryable, since it can pass by itself. Any other state but "Running", such
// as "Stopped", waits for the user.
void requireRunning(const std::string& backendState) {
  if (backendState == "Starting") throw TSAccess::AccessError("Tailscale is reconnecting...", true);
  if (backendState != "Running") throw TSAccess::AccessError("Connect to Tailscale.", false);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to the binary counts. The regular-file test is needed
  // because a directory can pass X_OK too.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

ProcessResult runTool(const TailscaleCLI& cli, const std::string& path, const std::vector<std::string>& args,
                      const ProcessCanceller* canceller) {
  ProcessOptions o;
  o.argv.push_back(path);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.environment = toolEnvironment();
  // The limit is for one run, not for a whole operation: at the default 30 seconds, a slow probe
  // followed by a slow status query can take about a minute.
  o.timeout = cli.timeout;
  return runProcess(o, canceller);
}

}  // namespace

std::optional<std::string> TSAccess::Node::remoteHost() const {
  // Trimming moves a view over dnsName, which stays as it is; "host.example.ts.net." gives
  // "host.example.ts.net", and "..." ends empty and gives nothing.
  std::string_view name = dnsName;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  // Only a plain host name may become part of a URL that requests and origin checks are built from.
  for (char c : name)
    if (!hostNameCharacter(c)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> TSAccess::Node::remoteURL() const {
  auto host = remoteHost();
  if (!host) return std::nullopt;
  return "https://" + *host + ":" + std::to_string(kServePort);
}

const std::string& TSAccess::localAPIHostPort() {
  static const std::string value = "127.0.0.1:17581";
  return value;
}

const std::string& TSAccess::localAPIURL() {
  // Both values are function-local statics, built at first use, so this one can rely on
  // localAPIHostPort whatever the initialization order of other files.
  static const std::string value = "http://" + localAPIHostPort();
  return value;
}

std::string TSAccess::tailscalePath(const TailscaleCLI& cli, const ProcessCanceller* canceller) {
  std::vector<std::string> candidates;
  std::string search;
  // A searchPath that is set but empty means no search directories at all; PATH is read only when
  // searchPath is not set.
  if (cli.searchPath) {
    search = *cli.searchPath;
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  }
  size_t start = 0;
  // For "/a:/b" (size 5), start 0 gives "/a", start 3 gives "/b", and start 6 ends the loop. A
  // trailing colon yields one last empty entry, which is skipped below.
  while (!search.empty() && start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    // Only absolute entries: a relative one would make the choice depend on the working directory.
    if (!dir.empty() && dir.front() == '/') candidates.push_back(dir + "/tailscale");
    start = end + 1;
  }
  for (const auto& f : cli.fixedPaths ? *cli.fixedPaths : kDefaultTailscalePaths) candidates.push_back(f);

  std::set<std::string> tried;
  for (const auto& c : candidates) {
    // The insert comes first, so a path found both in the search path and in the fixed list is
    // probed once. A second probe of a hanging binary would cost another full timeout.
    if (!tried.insert(c).second || !isExecutableFile(c)) continue;
    try {
      ProcessResult r = runTool(cli, c, {"--version"}, canceller);
      if (r.cancelled) throwCancelled();
      if (r.exitStatus == 0) return c;
    } catch (const std::system_error& e) {
      // Cancellation has the same exception type as a candidate that failed to run. Without this
      // rethrow the loop would go on to the next candidate after the caller had given up.
      if (e.code() == asio::error::operation_aborted) throw;
      // A candidate that cannot be run is just not the tool.
    }
  }
  throw AccessError("Connect Tailscale to continue.", false);
}

std::string TSAccess::run(const TailscaleCLI& cli, const std::string& path, const std::vector<std::string>& args,
                          const ProcessCanceller* canceller) {
  ProcessResult r = runTool(cli, path, args, canceller);
  // Cancellation and timeout are tested before the exit status, so a run that was stopped is not
  // reported as an ordinary tool failure.
  if (r.cancelled) throwCancelled();
  if (r.timedOut) {
    throw AccessError("Tailscale did not answer in time.", true);
  }
  if (r.exitStatus == 0) return std::move(r.out);
  // Error output goes first, so it leads the message when the tool wrote to both streams. Decoding
  // is lossy so that stray bytes cannot spoil the text shown to the user.
  std::string message(trim(decodeUTF8Lossy(r.err + r.out), kWhitespace));
  // The tool's own advice names commands for its own use; the user needs the one that lets this host in.
  if (asciiLower(message).find("access denied") != std::string::npos) throw AccessError(kOperatorNeeded, true);
  if (message.empty()) {
    // A run ended by a signal has no exit code; the signal stands in for it.
    const int code = r.exitStatus >= 0 ? r.exitStatus : 128 + r.signal;
    // A run ended by signal 15 is reported as 128 + 15 = 143, as shells do.
    message = "Tailscale exited with code " + std::to_string(code) + ".";
  }
  throw AccessError(std::move(message), true);
}

TSAccess::State TSAccess::parseStatus(std::string_view bytes) {
  // With exceptions turned off, bad input comes back as a discarded value, which the next line
  // turns into the 400 error.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw PlatformError("Invalid JSON object.", 400);
  auto backend = optionalString(doc, "BackendState");
  if (!backend) throw AccessError("Unexpected Tailscale status output.", false);
  State s;
  s.backendState = *backend;
  // A "Self" that nodeFrom refuses leaves selfNode unset, just as a missing one does.
  if (auto self = doc.find("Self"); self != doc.end()) s.selfNode = nodeFrom(*self);
  if (auto peer = doc.find("Peer"); peer != doc.end() && peer->is_object()) {
    std::map<std::string, Node> map;
    // A peer that nodeFrom refuses is left out without failing the rest. The map orders peers by
    // their key in the document, and that order carries over to the lists built from it.
    for (const auto& [key, value] : peer->items())
      if (auto n = nodeFrom(value)) map.emplace(key, std::move(*n));
    s.peerMap = std::move(map);
  }
  // An array with a non-string element counts as absent. An empty array is kept as an empty list,
  // though validateForServe refuses both.
  if (auto cd = doc.find("CertDomains"); cd != doc.end() && cd->is_array()) {
    bool strings = true;
    for (const auto& e : *cd) strings = strings && e.is_string();
    if (strings) {
      std::vector<std::string> list;
      for (const auto& e : *cd) list.push_back(e.get<std::string>());
      s.certDomains = std::move(list);
    }
  }
  return s;
}

TSAccess::State TSAccess::runningStatus(const TailscaleCLI& cli, const std::string& path,
                                        const ProcessCanceller* canceller) {
  State s = parseStatus(run(cli, path, {"status", "--json"}, canceller));
  requireRunning(s.backendState);
  return s;
}

TSAccess::ValidatedStatus TSAccess::validateForServe(std::string_view bytes) {
  State s = parseStatus(bytes);
  // Tested before the node and certificate fields, so that a stopped backend is reported as such
  // and not as a missing address or DNS name.
  requireRunning(s.backendState);
  const AccessError needsName("A Tailscale address and DNS name are required for HTTPS.", false);
  if (!s.selfNode || s.selfNode->addresses.empty()) throw needsName;
  auto url = s.selfNode->remoteURL();
  auto host = s.selfNode->remoteHost();
  if (!url || !host) throw needsName;
  // An offline node is retryable because it can come back by itself; a missing name, address or
  // certificate domain needs a change of settings, so those errors are not.
  if (!s.selfNode->online) throw AccessError("Tailscale is reconnecting...", true);
  if (!s.certDomains || s.certDomains->empty())
    throw AccessError(std::string("Enable MagicDNS and HTTPS Certificates in your Tailscale Admin Console (") +
                          kTailscaleAdminDNSURL + ").",
                      false);
  ValidatedStatus v;
  v.url = *url;
  v.host = *host;
  v.addresses = s.selfNode->addresses;
  v.certDomains = *s.certDomains;
  if (s.peerMap)
    for (auto& [key, node] : *s.peerMap) v.peerNodes.push_back(node);
  return v;
}

std::vector<TSAccess::Node> TSAccess::peers(const TailscaleCLI& cli, const ProcessCanceller* canceller) {
  std::string path = tailscalePath(cli, canceller);
  State s = runningStatus(cli, path, canceller);
  std::vector<Node> out;
  if (s.peerMap)
    for (auto& [key, node] : *s.peerMap) out.push_back(node);
  return out;
}

TSAccess::Link TSAccess::identifyViewer(const std::optional<std::string>& clientAddress, const TailscaleCLI& cli,
                                        const ProcessCanceller* canceller) {
  std::string path = tailscalePath(cli, canceller);
  State s = runningStatus(cli, path, canceller);
  if (!s.selfNode || s.selfNode->addresses.empty()) throw AccessError("Tailscale address unavailable.", false);
  const auto& own = s.selfNode->addresses;
  // Must stay ahead of the peer search, which dereferences clientAddress without a test of its
  // own.
  if (!clientAddress || std::find(own.begin(), own.end(), *clientAddress) != own.end())
    throw PlatformError(platform::ownComputerMessage(), 409);
  const AccessError unknown("Could not identify the viewing device on Tailscale.", false);
  if (!s.peerMap) throw unknown;
  for (const auto& [key, node] : *s.peerMap) {
    if (std::find(node.addresses.begin(), node.addresses.end(), *clientAddress) == node.addresses.end()) continue;
    Link link;
    for (const auto& a : own)
      if (a.find(':') == std::string::npos) link.localAddresses.push_back(a);
    for (const auto& a : own)
      if (a.find(':') != std::string::npos) link.localAddresses.push_back(a);
    link.viewer = node;
    return link;
  }
  throw unknown;
}

// The coroutine and the work function each hold their own copy of cli, so neither depends on the
// caller's object while the work runs.
asio::awaitable<std::vector<TSAccess::Node>> fetchTailnetNodes(TailscaleCLI cli) {
  // Named, not temporaries inside the co_await expression: g++ 12 destroys such temporaries twice.
  std::function<std::vector<TSAccess::Node>(const ProcessCanceller&)> work = [cli](const ProcessCanceller& c) {
    return TSAccess::peers(cli, &c);
  };
  auto op = runBlocking<std::vector<TSAccess::Node>>(std::move(work));
  co_return co_await std::move(op);
}

}  // namespace mk
