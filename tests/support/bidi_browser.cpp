/*
 * Runs Firefox with a throwaway profile on its own virtual display and drives it with JSON
 * commands over a hand-written WebSocket client. start() keeps a fixed order: write the profile,
 * launch, wait for the port, connect, start the reader thread, open the session. From then on a
 * caller's thread sends a command through call() and sleeps in awaitReply(), while readLoop() on
 * the reader thread takes the frames apart and hands the messages to the base class. The page
 * operations are built on call(), so a failed command surfaces as an exception, whereas start()
 * turns the failures it checks for into an error string.
 */
#include "bidi_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "sys/signature.h"

// POSIX leaves this declaration to the program; start() builds the child's environment from it.
extern char** environ;

namespace mk::test {

using nlohmann::json;

namespace {

// What an offline Firefox under a test needs to stay quiet and to do what the tests ask of it.
const std::pair<const char*, json> kPreferences[] = {
    // H.264 through the platform decoder (the system libavcodec): the plug-in Firefox would fetch for it cannot
    // be had offline, and without H.264 its offer has only VP8, VP9 and AV1.
    {"media.webrtc.hw.h264.enabled", true},
    {"media.gmp-manager.updateEnabled", false},
    // Host candidates as addresses, not mDNS names nobody here resolves.
    {"media.peerconnection.ice.obfuscate_host_addresses", false},
    // The picture plays without a user gesture.
    {"media.autoplay.default", 0},
    {"media.autoplay.blocking_policy", 0},
    // No first-run or welcome pages, no default-browser question.
    {"browser.shell.checkDefaultBrowser", false},
    {"browser.startup.homepage_override.mstone", "ignore"},
    {"browser.startup.page", 0},
    {"browser.aboutwelcome.enabled", false},
    {"startup.homepage_welcome_url", ""},
    {"startup.homepage_welcome_url.additional", ""},
    {"browser.newtabpage.enabled", false},
    // No telemetry, studies, experiments or remote settings.
    {"datareporting.policy.dataSubmissionEnabled", false},
    {"datareporting.healthreport.uploadEnabled", false},
    {"toolkit.telemetry.enabled", false},
    {"toolkit.telemetry.unified", false},
    {"toolkit.telemetry.archive.enabled", false},
    {"app.normandy.enabled", false},
    {"app.shield.optoutstudies.enabled", false},
    {"messaging-system.rsexperimentloader.enabled", false},
    {"services.settings.server", "data:,"},
    // No updates of the browser or its add-ons.
    {"app.update.disabledForTesting", true},
    {"app.update.auto", false},
    {"extensions.update.enabled", false},
    {"extensions.getAddons.cache.enabled", false},
    // No safe-browsing lists.
    {"browser.safebrowsing.malware.enabled", false},
    {"browser.safebrowsing.phishing.enabled", false},
    {"browser.safebrowsing.downloads.enabled", false},
    {"browser.safebrowsing.blockedURIs.enabled", false},
    {"browser.safebrowsing.provider.google4.updateURL", ""},
    {"browser.safebrowsing.provider.mozilla.updateURL", ""},
    // No probes of the network.
    {"network.captive-portal-service.enabled", false},
    {"network.connectivity-service.enabled", false},
    {"network.dns.disablePrefetch", true},
    {"network.prefetch-next", false},
};

// A script value as the protocol serialises it, as plain JSON: objects and maps with string keys become
// objects, arrays and sets arrays; what has no JSON form (undefined, NaN, nodes, functions) becomes null.
json plainValue(const json& remote) {
  const std::string type = remote.value("type", "");
  // Both arms of the conditional give a temporary copy, and binding it to the const reference
  // keeps it alive until the function returns.
  const json& value = remote.contains("value") ? remote["value"] : json();
  if (type == "string" || type == "boolean") return value;
  // Numbers that JSON cannot hold arrive as strings: "-0" becomes 0, while "NaN" or "Infinity"
  // becomes null.
  if (type == "number") return value.is_number() ? value : (value == "-0" ? json(0) : json());
  if (type == "array" || type == "set") {
    json out = json::array();
    if (value.is_array())
      for (const auto& v : value) out.push_back(plainValue(v));
    return out;
  }
  // Entries arrive as [key, value] pairs, so [["a", {"type": "number", "value": 1}]] becomes {"a":
  // 1}. A map key that is not a string is itself a serialised object, and its entry is left out.
  // Without an entry list the result is an empty object.
  if (type == "object" || type == "map") {
    json out = json::object();
    if (value.is_array())
      for (const auto& entry : value)
        if (entry.is_array() && entry.size() == 2 && entry[0].is_string())
          out[entry[0].get<std::string>()] = plainValue(entry[1]);
    return out;
  }
  return json();
}

// Packs three bytes into 24 bits and writes them as four 6-bit letters, with '=' for letters that
// no input byte reaches. The single byte 'M' (0x4D) gives n = 0x4D0000, whose top sextets are 19
// and 16, hence "TQ==". Empty input gives an empty string.
std::string base64(const unsigned char* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const unsigned n = (unsigned(data[i]) << 16) | (i + 1 < size ? unsigned(data[i + 1]) << 8 : 0) |
                       (i + 2 < size ? unsigned(data[i + 2]) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Seeded once, on first use; each call continues the same sequence, from which both the handshake
// nonce and the frame masks are drawn.
std::mt19937& maskSource() {
  static std::mt19937 source{std::random_device{}()};
  return source;
}

// The numbers are those of the DOM's MouseEvent.button. Any name other than "middle" and "right"
// counts as the left button.
int buttonNumber(const std::string& button) {
  if (button == "middle") return 1;
  if (button == "right") return 2;
  return 0;
}

}  // namespace

BidiBrowser::~BidiBrowser() {
  // A profile of its own that nobody keeps: a clean shutdown (seconds for Firefox) would buy nothing.
  kill();
  // Wakes the reader if it is still blocked in recv(), so that the join below can finish.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  // Closed only after the join: the descriptor number could otherwise be reused while the reader
  // still reads from it.
  if (socket_ >= 0) ::close(socket_);
}

// An early return leaves what was made so far in the members for the destructor to clear up: until
// connect() runs the socket is -1, and a reader that was never started is not joinable.
bool BidiBrowser::start(std::string* error, const std::vector<std::string>& extraArgs) {
  const char* exe = executable(BrowserKind::Firefox);
  if (!std::filesystem::exists(exe)) {
    *error = std::string("no ") + exe;
    return false;
  }
  profile_ = std::make_unique<TempDir>();
  const auto profile = profile_->path() / "profile", home = profile_->path() / "home";
  std::filesystem::create_directories(profile);
  std::filesystem::create_directories(home);
  {
    // The map lets a value from setPreference() replace the usual one, so each name is written
    // once. A line comes out as user_pref("media.autoplay.default", 0); with dump() doing the
    // quoting. The enclosing block closes the file before Firefox is launched to read it.
    std::map<std::string, json> prefs;
    for (const auto& [name, value] : kPreferences) prefs[name] = value;
    for (const auto& [name, value] : preferences_) prefs[name] = value;
    std::ofstream userJs(profile / "user.js");
    for (const auto& [name, value] : prefs)
      userJs << "user_pref(" << json(name).dump() << ", " << value.dump() << ");\n";
  }
  logPath_ = (profile_->path() / "firefox.log").string();
  display_ = std::make_unique<XvncServer>("1920x1080");
  if (display_->name().empty()) {
    *error = "no display for firefox: " + display_->error();
    return false;
  }

  // Its own home, XDG folders and display: nothing of the machine's user is read or written.
  std::vector<std::string> env;
  // Copies the environment except for the names that could lead back to the user's own folders or
  // display. They are dropped rather than just appended again, since a lookup could find the
  // earlier of two entries. WAYLAND_DISPLAY and XDG names not set below stay absent.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("XDG_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("DISPLAY=" + display_->name());
  env.push_back("GDK_BACKEND=x11");
  env.push_back("NO_AT_BRIDGE=1");  // no accessibility bus to look for
  env.push_back("MOZ_CRASHREPORTER_DISABLE=1");

  // Port 0 lets the system choose a free port, so several browsers can run side by side; the loop
  // below learns which one it was.
  std::vector<std::string> args = {exe, "--no-remote", "--profile", profile.string(), "--remote-debugging-port=0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back("about:blank");
  if (!spawn(args, {}, &env, logPath_)) {
    *error = "firefox could not be started";
    return false;
  }

  // The Remote Agent names the port it took once it listens.
  const auto portFile = profile / "WebDriverBiDiServer.json";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint16_t port = 0;
  // Each round first checks the deadline and whether the process still lives, so a browser that
  // dies at startup is reported with its log at once instead of after 30 seconds.
  while (port == 0) {
    if (std::chrono::steady_clock::now() > end) {
      *error = "firefox did not start its Remote Agent: " + log();
      return false;
    }
    if (!running()) {
      *error = "firefox ended early: " + log();
      return false;
    }
    std::ifstream in(portFile);
    // The file may be missing or half written. Parsing without exceptions then gives a discarded
    // value, which is not an object, and the next round tries again after the 20 ms that poll()
    // sleeps.
    const json doc = json::parse(in, nullptr, false);
    if (doc.is_object() && doc.contains("ws_port") && doc["ws_port"].is_number_unsigned() &&
        doc["ws_port"].get<unsigned>() > 0 && doc["ws_port"].get<unsigned>() < 65536)
      port = uint16_t(doc["ws_port"].get<unsigned>());
    else
      ::poll(nullptr, 0, 20);
  }
  // connect() reads the handshake reply on this thread, so the reader may start only after it, and
  // the reader must be running before the first call(), which could otherwise get no reply.
  if (!connect(port, error)) return false;
  reader_ = std::thread([this] { readLoop(); });
  try {
    // The protocol wants a session before it accepts commands on pages. A failed send, an error
    // reply and a time-out all arrive here as exceptions.
    call("session.new", {{"capabilities", json::object()}}, std::chrono::seconds(30));
  } catch (const std::exception& e) {
    *error = std::string("firefox did not open a session: ") + e.what() + "\n" + log();
    return false;
  }
  return true;
}

// Opens the TCP connection and performs the WebSocket upgrade. On failure the socket stays open in
// socket_ and is left to the destructor.
bool BidiBrowser::connect(uint16_t port, std::string* error) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = "cannot connect to firefox's Remote Agent on port " + std::to_string(port);
    return false;
  }
  // The handshake key is 16 random bytes in base64, that is 24 characters ending in "==".
  unsigned char nonce[16];
  for (auto& b : nonce) b = static_cast<unsigned char>(maskSource()());
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string request = "GET /session HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                              base64(nonce, sizeof nonce) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(socket_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    *error = "firefox's Remote Agent closed the connection";
    return false;
  }
  // The reply head, read a byte at a time so that nothing after it is taken from the frames.
  std::string head;
  // The size test comes first because head.size() - 4 would wrap around on a shorter string.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    char c;
    // The size limit keeps a peer that never sends the blank line from growing the string without
    // end.
    if (::recv(socket_, &c, 1, 0) != 1 || head.size() > 16384) {
      *error = "firefox's Remote Agent gave no upgrade: " + head;
      return false;
    }
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    *error = "firefox's Remote Agent refused the WebSocket: " + head;
    return false;
  }
  return true;
}

// Sends the text as one unfragmented frame: 0x80 in the first byte marks it as final. The opcode
// is 1 for text and 10 for the pong that readLoop() sends. Throws when the socket no longer takes
// data.
void BidiBrowser::send(const std::string& text, unsigned char opcode) {
  std::string frame;
  frame += char(0x80 | opcode);
  // A client masks every frame.
  if (text.size() < 126) {
    // Here 0x80 is the mask bit, and the low seven bits hold the length up to 125. The values 126
    // and 127 announce a 16-bit or 64-bit big-endian length instead: 300 bytes give 0xFE 0x01
    // 0x2C.
    frame += char(0x80 | text.size());
  } else if (text.size() < 65536) {
    frame += char(0x80 | 126);
    frame += char(text.size() >> 8);
    frame += char(text.size() & 0xff);
  } else {
    frame += char(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += char((uint64_t(text.size()) >> shift) & 0xff);
  }
  // Held until the whole frame is out, because a pong from the reader thread could otherwise land
  // in the middle of a command.
  std::lock_guard<std::mutex> g(sendMutex_);
  unsigned char mask[4];
  for (auto& b : mask) b = static_cast<unsigned char>(maskSource()());
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ mask[i % 4]);
  // send() may take only part of a large frame, so the rest is offered again. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that would end the test process.
  for (size_t off = 0; off < frame.size();) {
    const ssize_t n = ::send(socket_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("the connection to firefox is closed");
    off += size_t(n);
  }
}

// Runs on the reader thread until the connection ends. `in` holds bytes not yet taken apart, as
// one recv() may bring half a frame or several; `message` gathers the fragments of one text
// message.
void BidiBrowser::readLoop() {
  std::string in, message;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    for (;;) {
      if (in.size() < 2) break;
      const auto b0 = uint8_t(in[0]), b1 = uint8_t(in[1]);
      uint64_t length = b1 & 0x7f;
      size_t head = 2;
      if (length == 126) {
        if (in.size() < 4) break;
        length = (uint64_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
        head = 4;
      } else if (length == 127) {
        if (in.size() < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | uint8_t(in[2 + i]);
        head = 10;
      }
      const bool masked = b1 & 0x80;
      if (masked) head += 4;
      // The header size is tested first so that the subtraction cannot wrap, and comparing the
      // remainder avoids adding a 64-bit length to it. An incomplete frame stays in `in` and is
      // parsed again from its start after the next recv().
      if (in.size() < head || in.size() - head < length) break;
      std::string payload = in.substr(head, size_t(length));
      if (masked)
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ in[head - 4 + i % 4]);
      in.erase(0, head + size_t(length));
      const int opcode = b0 & 0x0f;
      // A close frame ends delivery, which wakes the callers still waiting for a reply.
      if (opcode == 8) {
        deliveryEnded();
        return;
      }
      // A ping is answered with a pong carrying the same payload. It may come between the
      // fragments of a message, so `message` is left alone. An exception must not escape here:
      // leaving the thread function, it would terminate the process.
      if (opcode == 9) {
        try {
          send(payload, 10);
        } catch (...) {
        }
        continue;
      }
      // Only continuation (0) and text (1) frames carry protocol messages. JSON is parsed once the
      // final bit is set, and a message that does not parse is dropped.
      if (opcode != 0 && opcode != 1) continue;
      message += payload;
      if (!(b0 & 0x80)) continue;
      json msg = json::parse(message, nullptr, false);
      message.clear();
      if (!msg.is_discarded()) deliver(std::move(msg));
    }
  }
  deliveryEnded();
}

// The reply is matched by id, so commands from several threads may overlap, and one that arrives
// before awaitReply() starts to wait is already stored. Must not be called on the reader thread,
// which would then wait for a message only it can read.
json BidiBrowser::call(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
  const int id = nextId();
  send(json{{"id", id}, {"method", method}, {"params", params}}.dump());
  json reply = awaitReply(id, method, timeout);
  if (reply.value("type", "") == "error")
    throw std::runtime_error(method + ": " + reply.value("error", "") + ": " + reply.value("message", ""));
  return reply.value("result", json::object());
}

BidiBrowser::Page BidiBrowser::openPage(const std::string& url, const std::string& preload,
                                        std::optional<std::pair<int, int>> screen) {
  if (screen) throw std::runtime_error("firefox: a page cannot be given a screen size of its own here");
  Page page;
  // The preload script has to be registered before the navigation to run in the page's documents,
  // and naming the context keeps it out of other tabs. Wrapped in a function, its local
  // declarations do not become globals of the page.
  page.targetId = call("browsingContext.create", {{"type", "tab"}})["context"];
  if (!preload.empty())
    call("script.addPreloadScript",
         {{"functionDeclaration", "() => {\n" + preload + "\n}"}, {"contexts", json::array({page.targetId})}});
  call("browsingContext.activate", {{"context", page.targetId}});
  call("browsingContext.setViewport", {{"context", page.targetId}, {"viewport", {{"width", 1000}, {"height", 800}}}});
  // With "complete" the reply comes only after the load event, hence the longer time-out.
  call("browsingContext.navigate", {{"context", page.targetId}, {"url", url}, {"wait", "complete"}},
       std::chrono::seconds(30));
  return page;
}

void BidiBrowser::close(const Page& page) { call("browsingContext.close", {{"context", page.targetId}}); }

json BidiBrowser::evaluate(const Page& page, const std::string& expression, std::chrono::milliseconds timeout) {
  json r = call("script.evaluate",
                {{"expression", expression},
                 {"target", {{"context", page.targetId}}},
                 {"awaitPromise", true},
                 {"resultOwnership", "none"}},
                timeout);
  // A script that throws, or whose promise rejects, still counts as a successful command; the
  // failure is in the result's type, so call() does not catch it.
  if (r.value("type", "") == "exception")
    throw std::runtime_error("page script failed: " + r["exceptionDetails"].dump());
  return plainValue(r["result"]);
}

void BidiBrowser::performActions(const Page& page, const json& actions) {
  call("input.performActions", {{"context", page.targetId}, {"actions", actions}});
}

// One pointer source whose steps run in order. The fixed id makes successive calls move the same
// mouse, which keeps its position between them.
static json mouse(json steps) {
  return json::array({{{"type", "pointer"},
                       {"id", "mouse"},
                       {"parameters", {{"pointerType", "mouse"}}},
                       {"actions", std::move(steps)}}});
}

static json moveTo(double x, double y) { return {{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}}; }

void BidiBrowser::pointerMove(const Page& page, double x, double y) {
  performActions(page, mouse(json::array({moveTo(x, y)})));
}

void BidiBrowser::click(const Page& page, double x, double y, const std::string& button) {
  const int b = buttonNumber(button);
  // The move comes first so that the press and the release both happen at the given point.
  performActions(page, mouse(json::array({moveTo(x, y), {{"type", "pointerDown"}, {"button", b}},
                                          {{"type", "pointerUp"}, {"button", b}}})));
}

void BidiBrowser::tapLetter(const Page& page, char lower) {
  const std::string key(1, lower);
  performActions(page, json::array({{{"type", "key"},
                                     {"id", "keyboard"},
                                     {"actions", json::array({{{"type", "keyDown"}, {"value", key}},
                                                              {{"type", "keyUp"}, {"value", key}}})}}}));
}

void BidiBrowser::tapEnter(const Page& page) {
  const std::string enter = "\uE006";  // WebDriver's Return (its "Enter" is the keypad's)
  performActions(page, json::array({{{"type", "key"},
                                     {"id", "keyboard"},
                                     {"actions", json::array({{{"type", "keyDown"}, {"value", enter}},
                                                              {{"type", "keyUp"}, {"value", enter}}})}}}));
}

std::string BidiBrowser::screenshotPNG(const Page& page) {
  json shot = call("browsingContext.captureScreenshot", {{"context", page.targetId}}, std::chrono::seconds(30));
  // Missing or undecodable image data gives an empty string rather than an exception.
  return decodeBase64(shot.value("data", "")).value_or("");
}

// Reads the file afresh on each call, so it can be used while Firefox is still writing; a file
// that cannot be opened gives an empty string.
std::string BidiBrowser::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace mk::test
