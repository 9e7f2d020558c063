/*
 * Turns a status document into the text report and lists the tailnet's desktops beside it. Small
 * readers at the top take values out of the JSON by type, so a missing or odd field shortens a
 * line instead of stopping the report. Line builders for displays and sessions, and the lists of
 * actions and hints, stand on those readers, and runStatusCommand prints the sections in a fixed
 * order. The status command adds the peers, and lists them even when the host gives no status.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "sys/platform_description.h"
#include "sys/settings_store.h"
#include "sys/text.h"
#include "ui/alerts.h"
#include "ui/cli/cli.h"
#include "ui/product.h"

namespace mk::cli {

using nlohmann::json;

namespace {

// Gives a shared null for a missing key or a value that is not an object, so lookups can be
// chained without tests: a document without "direct" yields null, and asking that null for
// "enabled" yields null again. The reference otherwise points into the document and lives no
// longer than it does.
const json& member(const json& o, const char* key) {
  static const json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}
// Compares with JSON true, so null, 1 and the text "true" all count as false.
bool isTrue(const json& o, const char* key) { return member(o, key) == true; }
// Points at the text inside the document, which must outlive the pointer. Unlike stringField it
// neither trims nor turns an empty text into none.
const std::string* text(const json& o, const char* key) {
  const json& v = member(o, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}
std::vector<std::string> texts(const json& o, const char* key) {
  std::vector<std::string> out;
  const json& v = member(o, key);
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
// The elements are copied, so the list does not depend on the document, but a pointer taken from
// an element is valid only as long as the list.
std::vector<json> objects(const json& o, const char* key) {
  std::vector<json> out;
  const json& v = member(o, key);
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(e);
  return out;
}
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}
// A JSON number as the report writes it: whole numbers without a fraction.
std::string numberText(const json& v) {
  // 60 and 60.0 both print as "60", while 59.94 keeps its fraction. The limit of 1e15 keeps the
  // cast well inside the 64-bit range, and values that are not finite are left to dump.
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  return v.dump();
}

// Sizes below 1 are left out, which covers missing ones because intField gives 0 for them. The
// pixel size appears only where it differs: 1920x1080 with 3840x2160 pixels at 59.94 gives
// "1920x1080, 3840x2160 px, 60Hz", and with equal sizes the middle part is dropped.
std::string displayLine(const json& d) {
  std::string label = stringField(d, "name").value_or(stringField(d, "id").value_or("Display"));
  std::vector<std::string> parts;
  const int64_t w = intField(d, "width"), h = intField(d, "height");
  const int64_t pw = intField(d, "pixelWidth"), ph = intField(d, "pixelHeight");
  if (w >= 1 && h >= 1) parts.push_back(std::to_string(w) + "x" + std::to_string(h));
  if (pw >= 1 && ph >= 1 && !(pw == w && ph == h))
    parts.push_back(std::to_string(pw) + "x" + std::to_string(ph) + " px");
  if (int64_t hz = intField(d, "refreshRate"); hz > 0) parts.push_back(std::to_string(hz) + "Hz");
  if (isTrue(d, "primary")) parts.push_back("primary");
  if (isTrue(d, "isVirtual")) parts.push_back("virtual");
  return parts.empty() ? label : label + " (" + join(parts, ", ") + ")";
}

// Parts without data are skipped, so 1920x1080 at 60.0 with path "relay:fra" and ICE state
// "checking" gives "1920x1080, 60fps, relay:fra, ice=checking". A network path takes the place of
// the direct flag, and an ICE state of "connected" is not shown. With no parts at all the id
// stands in, then "active".
std::string sessionLine(const json& s) {
  std::vector<std::string> parts;
  const int64_t w = intField(s, "width"), h = intField(s, "height");
  if (w >= 1 && h >= 1) parts.push_back(std::to_string(w) + "x" + std::to_string(h));
  if (const json& fps = member(s, "fps"); fps.is_number() && fps.get<double>() > 0) parts.push_back(numberText(fps) + "fps");
  if (auto enc = stringField(s, "encoder")) parts.push_back(*enc);
  if (const std::string* path = text(s, "networkPath")) parts.push_back(*path);
  else if (isTrue(s, "direct")) parts.push_back("direct");
  if (const std::string* state = text(s, "connectionState")) parts.push_back(*state);
  if (const std::string* ice = text(s, "iceState"); ice && *ice != "connected") parts.push_back("ice=" + *ice);
  if (const json& frames = member(s, "framesEncoded"); frames.is_number()) parts.push_back("frames=" + numberText(frames));
  if (!parts.empty()) return join(parts, ", ");
  if (const std::string* id = text(s, "id")) return *id;
  return "active";
}

// An empty list is what makes the report say "Ready", so an item added here also changes the
// status line. Missing permission flags count as not granted.
std::vector<std::string> actionItems(const json& s) {
  std::vector<std::string> items;
  if (!isTrue(s, "screenRecording"))
    items.push_back(platform::kScreenAccessAdvice);
  if (!isTrue(s, "accessibility"))
    items.push_back(platform::kInputAccessAdvice);
  const std::string* url = text(s, "url");
  const std::string* networkError = text(s, "networkError");
  // One working way to reach the host is enough: a Tailscale URL without a network error, or
  // Direct Network enabled, listening, with URLs and no error.
  const bool tailscaleWorks = url && !url->empty() && !networkError;
  const json& direct = member(s, "direct");
  const bool directWorks = isTrue(direct, "enabled") && isTrue(direct, "listening") && !texts(direct, "urls").empty() &&
                           !(direct.is_object() && direct.contains("error"));
  if (!tailscaleWorks && !directWorks) {
    // One cause is reported, the direct error before the Tailscale one, and general advice only
    // when neither gave a text.
    if (const std::string* e = text(direct, "error")) items.push_back(*e);
    else if (networkError) items.push_back(*networkError);
    else items.push_back("Connect Tailscale and enable HTTPS on your tailnet, or enable Direct Network (`marrowkite direct on`).");
  }
  if (objects(s, "displays").empty())
    items.push_back("No display detected. Run `marrowkite display add --width 1920 --height 1080 --hidpi` to create a virtual display.");
  return items;
}

// Looks for sessions whose path starts with "relay:" and gives at most one hint for all of them.
// The set sorts the relay names and drops repeats: "relay:fra", "relay:ams" and "relay:fra" become
// "DERP (ams, fra)", and a bare "relay:" gives plain "DERP".
std::vector<std::string> hints(const json& s) {
  bool relayed = false;
  std::set<std::string> names;
  for (const auto& session : objects(s, "sessions")) {
    const std::string* path = text(session, "networkPath");
    if (!path || !path->starts_with("relay:")) continue;
    relayed = true;
    if (auto name = trim(std::string_view(*path).substr(6), " \t\n\r\v\f"); !name.empty()) names.emplace(name);
  }
  if (!relayed) return {};
  const std::string via = names.empty() ? "DERP" : "DERP (" + join({names.begin(), names.end()}, ", ") + ")";
  return {"Active session is relayed via " + via +
          ". Run `tailscale netcheck` and check proxy bypass (Tailscale app, 100.64.0.0/10, fd7a:115c:a1e0::/48), "
          "IPv6, or router UPnP/NAT-PMP."};
}

// The stream is a parameter because the list belongs to the report on standard output when the
// host answers, and to the error stream when it does not.
void printPeers(const Context& c, std::ostream& stream) {
  PeerLines peers = listPeerLines(c.peers);
  if (peers.error) stream << "Peers:    unavailable (" << *peers.error << ")\n";
  else if (!peers.lines.empty()) c.printBlock("Peers:", peers.lines, stream);
  else stream << "Peers:    none\n";
}

}  // namespace

// Missing fields are replaced by fallback texts or their lines are left out, so even an empty
// object gives a report. Actions and hints are worked out from the same document, but are printed
// last, below the peers.
void runStatusCommand(const json& s, bool includePeers, const Context& c) {
  c.printLine("Device:   " + (text(s, "name") ? *text(s, "name") : std::string(platform::kHostNameFallback)));
  const json& update = member(s, "update");
  const std::string current = text(update, "current") ? *text(update, "current") : "";
  if (!current.empty()) {
    const std::string* available = text(update, "available");
    if (available && !available->empty() && *available != current)
      c.printLine("Version:  " + current + " (" + *available + " available; run `marrowkite update`)");
    else
      c.printLine("Version:  " + current);
  }
  const auto codecs = texts(s, "codecs");
  c.printLine("Host:     " + platform::systemDescription() + ", codecs=" + (codecs.empty() ? "none" : join(codecs, ",")));
  const auto actions = actionItems(s);
  c.printLine(std::string("Status:   ") + (actions.empty() ? "Ready" : "Action required"));
  c.printLine("URL:      " + (text(s, "url") ? *text(s, "url") : std::string("(unavailable)")));
  const json& direct = member(s, "direct");
  if (isTrue(direct, "enabled")) {
    const json& port = member(direct, "port");
    const std::string n = port.is_number() ? std::to_string(intField(direct, "port")) : "7444";
    c.printBlock("Direct:   enabled (port " + n + ")", texts(direct, "urls"), c.out);
  } else {
    c.printLine("Direct:   disabled");
  }
  std::vector<std::string> displays;
  for (const auto& d : objects(s, "displays")) displays.push_back(displayLine(d));
  if (displays.empty()) c.printLine("Displays: none");
  else c.printBlock("Displays:", displays, c.out);
  std::vector<std::string> sessions;
  for (const auto& session : objects(s, "sessions")) sessions.push_back(sessionLine(session));
  if (!sessions.empty()) {
    c.printBlock("Sessions:", sessions, c.out);
  } else {
    // Without session details the plain connection count is shown, so viewers are still visible
    // when the document does not describe them.
    const int64_t connections = intField(s, "connections");
    c.printLine("Sessions: " + (connections >= 1 ? std::to_string(connections) : std::string("none")));
  }
  if (auto e = stringField(s, "lastSessionError")) c.printLine("LastError: " + *e);
  if (auto e = stringField(s, "displayError")) c.printLine("DisplayErr: " + *e);
  if (includePeers) printPeers(c, c.out);
  const auto hintList = hints(s);
  // The line break at the start of the title sets the block apart from the report above it.
  if (!actions.empty()) c.printBlock("\nAction required:", actions, c.out);
  if (!hintList.empty()) c.printBlock("\nHints:", hintList, c.out);
  if (!actions.empty() || !hintList.empty()) {
    c.printLine("");
    c.printLine(std::string("Help:     ") + kTroubleshootingGuideURL);
  }
}

// Anything short of a 200 with a JSON object takes the lower branch, which writes to the error
// stream and returns 1. Peers are listed there too, because they come from the peer services and
// not from the host.
int runStatusCommandLine(const Context& c) {
  auto r = localAPIRequest("GET", "/api/status", std::nullopt, 5);
  if (auto s = r.isOK() ? r.object() : std::nullopt) {
    runStatusCommand(*s, true, c);
    return 0;
  }
  c.err << "Status:   Not running\n";
  printPeers(c, c.err);
  c.err << "\n";
  c.printBlock("Action required:", {"Marrowkite is not running. Run `marrowkite start`."}, c.err);
  return 1;
}

PeerLines listPeerLines(PeerServices& peers) {
  PeerLines out;
  std::map<std::string, TSAccess::Node> nodes;
  try {
    // Keyed by node id so that peerStatusLine can look up a peer's node. If an id occurs twice,
    // emplace keeps the first.
    for (auto& n : peers.fetchTailnetNodes()) nodes.emplace(n.id, n);
    for (const auto& p : peers.findDesktopPeers(settingsFileURL())) out.lines.push_back(peerStatusLine(p, nodes));
  } catch (const std::exception& e) {
    // Lines gathered before the exception are dropped, so the result holds either a full list or
    // an error, never part of one with an error.
    out.lines.clear();
    out.error = e.what();
  }
  return out;
}

// The node adds the operating system and the URL, and a peer without a matching node is still
// listed without them. Route and latency share one part, separated by a space, and are shown only
// for a peer that is online.
std::string peerStatusLine(const DesktopPeer& peer, const std::map<std::string, TSAccess::Node>& nodes) {
  const auto node = nodes.find(peer.id);
  std::vector<std::string> parts;
  if (node != nodes.end() && !node->second.os.empty()) parts.push_back(node->second.os);
  parts.push_back(peer.online ? "online" : "offline");
  if (peer.online) {
    std::vector<std::string> path;
    if (peer.route) path.push_back(*peer.route);
    if (peer.latencyMs) path.push_back(std::to_string(*peer.latencyMs) + "ms");
    if (!path.empty()) parts.push_back(join(path, " "));
  }
  std::string line = peer.name + " (" + join(parts, ", ") + ")";
  if (node != nodes.end())
    if (auto url = node->second.remoteURL()) line += ": " + *url;
  return line;
}

}  // namespace mk::cli
