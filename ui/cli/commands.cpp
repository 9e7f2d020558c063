/*
 * Runs the start, stop, url, update, display, direct and wake commands and turns what happened
 * into printed text and an exit status of 0 or 1. Commands that ask the local API tell apart a
 * host that is not there, an error, and a 200 reply, whose JSON fields are checked for type before
 * use. Start and stop also find other host processes through the instance registry, and direct
 * edits the settings file itself when no host answers. Wake leaves the local API out and works
 * through the context's peer services. No state is kept here between commands.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/direct_network.h"
#include "sys/desktop_shell.h"
#include "sys/instance_registry.h"
#include "sys/platform_description.h"
#include "sys/process.h"
#include "sys/settings_store.h"
#include "ui/cli/cli.h"

namespace mk::cli {

using nlohmann::json;
using Kind = LocalAPIResult::Kind;

namespace {

// Seconds for a single request, not for a whole command: an update may wait up to 15 for the check
// and another 15 for the install.
constexpr double kStatusTimeout = 5, kDirectTimeout = 10, kUpdateTimeout = 15;

// The contains test has to come first, since indexing a const json object with a missing key is
// undefined. It is also false for a value that is not an object, so null or an array gives false
// here.
bool isText(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }
// The fallback stands in for a missing or non-text value. An empty text is returned as it is, so
// callers that care about emptiness test for it themselves.
std::string textOr(const json& o, const char* key, std::string fallback) {
  return isText(o, key) ? o[key].get<std::string>() : fallback;
}
bool nonEmptyText(const json& o, const char* key) { return isText(o, key) && !o[key].get_ref<const std::string&>().empty(); }

// The message for a request that did not come back 200: the host's own error text, else the fallback.
std::string errorOf(const LocalAPIResult& r, const std::string& fallback) {
  // A failure brings its own message and the body is not looked at. Otherwise the body's error
  // text is used, and a body without one gives the fallback.
  if (r.kind == Kind::failure) return r.message;
  return apiErrorMessage(r.body).value_or(fallback);
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// text are dropped, so one odd element does not lose the others.
std::vector<std::string> textList(const json& o, const char* key) {
  std::vector<std::string> out;
  if (!o.contains(key) || !o[key].is_array()) return out;
  for (const auto& v : o[key])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// This process is left out by its pid, so stop does not signal itself and start does not take
// itself for a running host. An exception from the registry gives an empty list, which start reads
// as leave to launch and stop as nothing to stop.
std::vector<pid_t> otherInstances() {
  std::vector<pid_t> pids;
  try {
    InstanceRegistry registry;
    for (pid_t pid : registry.runningInstances())
      if (pid != getpid()) pids.push_back(pid);
  } catch (const std::exception&) {
    // No runtime folder: nothing runs.
  }
  return pids;
}

bool otherInstanceRuns() { return !otherInstances().empty(); }

}  // namespace

// Asks the host first and launches only when no other instance is registered, then polls until
// there is something to report. An instance that is registered but has not yet given a status with
// a url text is waited for, not started again.
int runStartCommand(const std::vector<std::string>& args, const Context& c) {
  auto first = localAPIRequest("GET", "/api/status", std::nullopt, kStatusTimeout);
  if (first.isOK()) {
    if (auto s = first.object(); s && isText(*s, "url")) {
      runStatusCommand(*s, false, c);
      return 0;
    }
  }
  try {
    // Launching the bundle while an instance runs only brings that one forward; a second host would find
    // its port taken and linger without a listener.
    if (!otherInstanceRuns()) {
      // Started as the desktop would start it, without its window: the status menu and the hub come up
      // wherever an X display is reachable. "--headless" keeps both away.
      const bool headless = std::find(args.begin(), args.end(), sys::kHeadlessArgument) != args.end();
      // The program and its argument are handed over as separate argv entries, so a bundle path
      // with spaces needs no quoting. A failed launch ends the command here, before any polling.
      ProcessOptions o;
      o.argv = {(c.appBundle / "Contents" / "MacOS" / "marrowkite").string(),
                headless ? sys::kHeadlessArgument : sys::kBackgroundArgument};
      startDetached(o);
    }
  } catch (const std::exception& e) {
    c.printError(std::string("Could not launch Marrowkite: ") + e.what());
    return 1;
  }
  std::optional<json> latest;
  // The pauses add up to 60 x 250 ms = 15 s, and time spent in the requests comes on top. While
  // the port still refuses connections a request returns at once, so a round then lasts about a
  // quarter of a second.
  for (int poll = 0; poll < 60; ++poll) {
    auto r = localAPIRequest("GET", "/api/status", std::nullopt, kStatusTimeout);
    if (r.isOK()) {
      if (auto s = r.object()) {
        // The newest status is kept even when it has neither a URL nor a network error yet. If the
        // polls run out, a host that answered is still reported with exit status 0, and the
        // timeout message is left for one that gave no usable status.
        latest = *s;
        if (nonEmptyText(*s, "url") || nonEmptyText(*s, "networkError")) break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!latest) {
    c.printError("Timed out waiting for Marrowkite host on 127.0.0.1:17581.");
    return 1;
  }
  runStatusCommand(*latest, false, c);
  return 0;
}

// SIGTERM asks the processes to end and the command does not wait for them to do so. A process
// that is gone before the signal is not counted, and the exit status is 0 even when nothing was
// stopped.
int runStopCommand(const Context& c) {
  int stopped = 0;
  for (pid_t pid : otherInstances())
    if (kill(pid, SIGTERM) == 0) ++stopped;
  c.printLine(stopped > 0 ? "Stopped Marrowkite." : "Marrowkite is not running.");
  return 0;
}

// Standard output receives the bare URL and nothing else, so a script can capture it. When there
// is no URL the reason goes to the error stream with status 1.
int runURLCommand(const Context& c) {
  auto r = localAPIRequest("GET", "/api/status", std::nullopt, kStatusTimeout);
  auto s = r.isOK() ? r.object() : std::nullopt;
  if (!s) {
    c.printError(kNotRunningMessage);
    return 1;
  }
  if (nonEmptyText(*s, "url")) {
    c.printLine((*s)["url"].get<std::string>());
    return 0;
  }
  c.printError(textOr(*s, "networkError", "Tailscale HTTPS URL is not ready yet."));
  return 1;
}

// Works in two requests: the check tells which version is on offer, and the install is requested
// only if that differs from the current one and the state is not idle.
int runUpdateCommand(const Context& c) {
  auto check = localAPIRequest("POST", "/api/update/check", std::nullopt, kUpdateTimeout);
  if (check.kind == Kind::notRunning) {
    c.printError(kNotRunningMessage);
    return 1;
  }
  auto reply = check.isOK() ? check.object() : std::nullopt;
  if (!reply) {
    c.printError(errorOf(check, "Could not check for updates."));
    return 1;
  }
  // A 200 reply can still report a failed check. Only an explicit false counts, so a reply without
  // "ok" goes on to be read.
  if (reply->contains("ok") && (*reply)["ok"] == false) {
    c.printError(stringField(*reply, "error").value_or("Could not check for updates."));
    return 1;
  }
  // An absent or wrongly typed "update" becomes an empty object. The texts below then take their
  // defaults, available "" and state "idle", and the command reports that it is up to date.
  const json update = reply->contains("update") && (*reply)["update"].is_object() ? (*reply)["update"] : json::object();
  const std::string current = textOr(update, "current", "");
  const std::string available = textOr(update, "available", "");
  const std::string state = textOr(update, "state", "idle");
  // With current "1.4", available "1.5" and a state other than "idle" the install is requested. If
  // available is "1.4" or empty, or the state is missing, nothing is installed.
  if (!available.empty() && available != current && state != "idle") {
    auto install = localAPIRequest("POST", "/api/update/install", std::nullopt, kUpdateTimeout);
    if (install.kind == Kind::notRunning) {
      c.printError(kNotRunningMessage);
      return 1;
    }
    // The status alone decides, because the install reply's body is not needed. The line printed
    // afterwards means the host accepted the request, not that the update has finished.
    if (!(install.kind == Kind::response && install.status == 200)) {
      c.printError(errorOf(install, "Could not start update."));
      return 1;
    }
    c.printLine("Updating " + current + " -> " + available + "...");
    return 0;
  }
  c.printLine(current.empty() ? "Up to date." : "Up to date (" + current + ").");
  return 0;
}

int runDisplayCommand(const std::vector<std::string>& args, const Context& c) {
  if (args.empty()) {
    c.printError("Usage: marrowkite display add --width W --height H [--hidpi] | remove");
    return 1;
  }
  const std::string& sub = args[0];
  if (sub == "add") {
    // A number the command cannot read stops it before the host is asked anything.
    for (const char* option : {"--width", "--height"})
      if (auto error = intOptionError(option, args)) {
        c.printError(*error);
        return 1;
      }
    // The defaults apply only to options that were not given, since unreadable values have already
    // ended the command above.
    const int64_t width = intOption("--width", args).value_or(1920);
    const int64_t height = intOption("--height", args).value_or(1080);
    bool hiDPI = false;
    for (const auto& a : args) hiDPI = hiDPI || a == "--hidpi";
    const std::string fallback = "Could not create virtual display.";
    auto r = localAPIRequest("POST", "/api/displays", json{{"width", width}, {"height", height}, {"hiDPI", hiDPI}},
                             kStatusTimeout);
    if (r.kind == Kind::notRunning) {
      c.printError(fallback);
      return 1;
    }
    if (!r.isOK()) {
      c.printError(errorOf(r, fallback));
      return 1;
    }
    auto d = r.object();
    if (!d) {
      c.printError(fallback);
      return 1;
    }
    // The host's reply takes precedence over what was asked for, and a missing pixel size falls
    // back to the logical one. Asking for 1280x800 and getting back only pixelWidth 2560 and
    // pixelHeight 1600 prints "1280x800 (2560x1600 px)".
    auto intOr = [&](const char* key, int64_t fallbackValue) {
      return d->contains(key) && ((*d)[key].is_number_integer() || (*d)[key].is_number_float()) ? intField(*d, key)
                                                                                                  : fallbackValue;
    };
    const int64_t w = intOr("width", width), h = intOr("height", height);
    const int64_t pw = intOr("pixelWidth", w), ph = intOr("pixelHeight", h);
    c.printLine("Display:  " + std::to_string(w) + "x" + std::to_string(h) + " (" + std::to_string(pw) + "x" +
                std::to_string(ph) + " px)");
    return 0;
  }
  if (sub == "remove") {
    auto s = localAPIRequest("GET", "/api/status", std::nullopt, kStatusTimeout);
    std::optional<std::string> id;
    if (auto status = s.isOK() ? s.object() : std::nullopt; status && status->contains("displays") &&
                                                            (*status)["displays"].is_array()) {
      // The search ends at the first virtual display, so one run removes at most one. Physical
      // displays are passed over and cannot be chosen.
      for (const auto& d : (*status)["displays"]) {
        if (!d.is_object() || !(d.contains("isVirtual") && d["isVirtual"] == true)) continue;
        if (isText(d, "id")) id = d["id"].get<std::string>();
        break;
      }
    }
    if (!id) {
      c.printError("No virtual display is active.");
      return 1;
    }
    const std::string fallback = "Could not remove virtual display.";
    auto r = localAPIRequest("DELETE", "/api/displays/" + *id, std::nullopt, kStatusTimeout);
    if (r.kind == Kind::notRunning) {
      c.printError(fallback);
      return 1;
    }
    if (!(r.kind == Kind::response && r.status == 200)) {
      c.printError(errorOf(r, fallback));
      return 1;
    }
    c.printLine("Display:  removed");
    return 0;
  }
  c.printError("Unknown display subcommand: " + sub);
  return 1;
}

namespace {

// The settings file changed by this process itself while no host runs.
int changeDirectOffline(const json& body, const Context& c) {
  std::optional<uint16_t> newPort;
  if (body.contains("port")) {
    const int64_t port = body["port"].get<int64_t>();
    // The clamp comes before the narrowing to int so that a huge number cannot wrap into a valid
    // port. On a 32-bit int 4294974740 would become 7444, but clamped it is 65536, which no 16-bit
    // port can equal.
    if (!isAllowedDirectPort(static_cast<int>(std::clamp<int64_t>(port, -1, 65536)))) {
      c.printError(kDirectPortRefusal);
      return 1;
    }
    newPort = static_cast<uint16_t>(port);
  }
  DirectNetworkConfig config;
  try {
    // The current configuration is read inside the same locked change that writes it back; an unreadable
    // file fails the change instead of being replaced.
    modifySettings(settingsFileURL(), [&](json& settings) {
      DirectNetworkConfig current;
      if (settings.contains("directNetwork"))
        current = directConfigFromDictionary(settings["directNetwork"]).value_or(DirectNetworkConfig{});
      if (body.contains("enabled")) current.enabled = body["enabled"].get<bool>();
      if (newPort) current.port = *newPort;
      // A token is made on request, or when the network is enabled without one, so an enabled
      // configuration is not saved with an empty token. Switching off keeps the token, and links
      // made with it still match after switching on again.
      if (body.contains("rotateToken") || (current.enabled && current.token.empty()))
        current.token = generateDirectToken();
      setDirectConfig(settings, current);
      // Copied out of the callback so that the lines printed below show what was written,
      // including a new token.
      config = current;
    });
  } catch (const std::exception& e) {
    c.printError(e.what());
    return 1;
  }
  const std::string port = std::to_string(config.port);
  c.printLine(std::string(config.enabled ? "Direct:   enabled" : "Direct:   disabled") + " (port " + port +
              "; starts on next `marrowkite start`)");
  if (config.enabled) {
    std::vector<std::string> urls;
    for (const auto& i : directNetworkInterfaces())
      urls.push_back("http://" + i.address + ":" + port + "/?token=" + config.token);
    if (!urls.empty()) c.printBlock("URLs:", urls, c.out);
  }
  return 0;
}

}  // namespace

// Builds one JSON body that serves both ways: it is posted to a running host, or handed to
// changeDirectOffline. That function looks for the same keys, so a new key has to be handled there
// too.
int runDirectCommand(const std::vector<std::string>& args, const Context& c) {
  if (args.empty()) {
    c.printError("Usage: marrowkite direct on [--port N] | off | rotate-token");
    return 1;
  }
  const std::string& sub = args[0];
  json body;
  if (sub == "on") {
    if (auto error = intOptionError("--port", args)) {
      c.printError(*error);
      return 1;
    }
    body = {{"enabled", true}};
    if (auto port = intOption("--port", args)) body["port"] = *port;
  } else if (sub == "off") {
    body = {{"enabled", false}};
  } else if (sub == "rotate-token") {
    body = {{"rotateToken", true}};
  } else {
    c.printError("Unknown direct subcommand: " + sub);
    return 1;
  }
  auto r = localAPIRequest("POST", "/api/direct", body, kDirectTimeout);
  // Only a refused connection leads to the offline change. After a timeout or an error reply a
  // host may still be running, so the settings file is left alone.
  if (r.kind == Kind::notRunning) return changeDirectOffline(body, c);
  auto reply = r.isOK() ? r.object() : std::nullopt;
  if (!reply) {
    c.printError(errorOf(r, "Could not update Direct Network settings."));
    return 1;
  }
  const bool enabled = reply->contains("enabled") && (*reply)["enabled"] == true;
  const int64_t port = reply->contains("port") && (*reply)["port"].is_number() ? intField(*reply, "port") : 7444;
  c.printLine(std::string(enabled ? "Direct:   enabled" : "Direct:   disabled") + " (port " +
              std::to_string(port) + ")");
  auto urls = textList(*reply, "urls");
  if (enabled && !urls.empty()) c.printBlock("URLs:", urls, c.out);
  return 0;
}

int runWakeCommand(const std::vector<std::string>& args, const Context& c) {
  const std::string usage = "Usage: marrowkite wake <peer|mac> [--broadcast <ip>]";
  std::optional<std::string> broadcast;
  std::optional<std::string> target;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--broadcast") {
      if (i + 1 >= args.size()) {
        c.printError("Missing IPv4 address after --broadcast.");
        return 1;
      }
      // The next argument is taken whatever it looks like, even with a leading dash, and is
      // checked as an address after the loop. If the option is repeated, the last value counts.
      broadcast = args[++i];
    } else if (a == "--help" || a == "-h") {
      c.printLine(usage);
      return 0;
    } else if (a.starts_with("-")) {
      c.printError("Unknown flag: " + a);
      return 1;
    } else if (!target) {
      target = a;
    } else {
      c.printError("Unexpected argument: " + a);
      return 1;
    }
  }
  if (!target || target->empty()) {
    c.printError(usage);
    return 1;
  }
  if (broadcast && !isUsableBroadcastIPv4(*broadcast)) {
    c.printError("Invalid broadcast IPv4 address: " + *broadcast);
    return 1;
  }
  // The cache is tried before the target is read as a MAC address, so a MAC that belongs to a
  // cached peer also takes the route that can use a relay.
  const auto entries = c.peers.lanTargetsForWake(*target, settingsFileURL());
  // The zeroed buffer and the length of one less than its size keep the name terminated even if
  // gethostname truncates it. A failed call or an empty name gives the platform's fallback text.
  char host[256] = {};
  std::string sender = gethostname(host, sizeof host - 1) == 0 && host[0] ? std::string(host) : platform::kThisComputer;
  if (!entries.empty()) {
    auto outcome = c.peers.wakeFromCommandLine(entries, broadcast, sender);
    if (auto* error = std::get_if<std::string>(&outcome)) {
      c.printError(*error);
      return 1;
    }
    if (auto* result = std::get_if<WakeResult>(&outcome)) {
      c.printLine("Wake packet sent via " + result->via + " (" + result->mac + ").");
      return 0;
    }
    c.printError("Could not send Wake-on-LAN packet.");
    return 1;
  }
  // Without a cached record there are no LAN entries to work from, so the target must itself be a
  // MAC address. The packet then leaves from this machine, which is why the message names the
  // local sender.
  auto mac = normalizeMAC(*target);
  if (!mac) {
    c.printError("No cached MAC address found for '" + *target +
                 "'. Run `marrowkite status` while the peer is online first, or pass a MAC address "
                 "(XX:XX:XX:XX:XX:XX).");
    return 1;
  }
  try {
    c.peers.sendWakeOnLAN(*mac, broadcast);
  } catch (const std::exception& e) {
    c.printError(e.what());
    return 1;
  }
  c.printLine("Wake packet sent via " + sender + " (" + *mac + ").");
  return 0;
}

}  // namespace mk::cli
