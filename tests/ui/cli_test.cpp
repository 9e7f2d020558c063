/*
 * Tests the command line from argument words to printed text. Commands are run with a ready-made
 * JSON status or a list of arguments, and their output is compared either whole or line by line,
 * so spacing, section order and line ends count. Peers, cached LAN addresses and the sending of
 * wake packets come from a fake, whose fields a test fills before a call and reads after it. The
 * fixture ties that fake and two string streams together in a Context. The streams keep their text
 * between calls, so they have to be emptied before each new output is compared.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"
#include "sys/platform_description.h"
#include "ui/alerts.h"
#include "ui/cli/cli.h"

using namespace mk;
using namespace mk::cli;
using nlohmann::json;

namespace {

// Answers peer queries from plain fields and records what would otherwise go out on the network. A
// relay request is logged as "relay" and a direct packet by its MAC address, each followed by the
// broadcast address, or "-" when none was given.
struct FakePeers : PeerServices {
  std::vector<TSAccess::Node> nodes;
  std::vector<DesktopPeer> peers;
  std::optional<std::string> listError;
  std::vector<LANInterface> cached;
  // The three alternatives are no result and no reason, a packet sent by the named machine, and an
  // error message. An untouched fake holds the first.
  std::variant<std::monostate, WakeResult, std::string> wakeOutcome;
  std::vector<std::string> sent;
  std::vector<TSAccess::Node> fetchTailnetNodes() override {
    // Lets a test check that a failed listing ends up as text in the report instead of ending the
    // command.
    if (listError) throw std::runtime_error(*listError);
    return nodes;
  }
  std::vector<DesktopPeer> findDesktopPeers(const std::filesystem::path&) override { return peers; }
  std::vector<LANInterface> lanTargetsForWake(const std::string&, const std::filesystem::path&) override {
    return cached;
  }
  std::variant<std::monostate, WakeResult, std::string> wakeFromCommandLine(
      const std::vector<LANInterface>&, const std::optional<std::string>& broadcast, const std::string&) override {
    sent.push_back("relay " + broadcast.value_or("-"));
    return wakeOutcome;
  }
  void sendWakeOnLAN(const std::string& mac, const std::optional<std::string>& broadcast) override {
    sent.push_back(mac + " " + broadcast.value_or("-"));
  }
};

struct CLITest : ::testing::Test {
  std::ostringstream out, err;
  FakePeers peers;
  // Declared last because members are initialised in order of declaration and this one is built
  // from the three before it. Streams cannot be copied, so the context works on the fixture's own.
  Context c{out, err, "/nonexistent/Marrowkite.app", peers};
  std::string report(const json& status, bool withPeers = false) {
    // Without this, a second report in the same test would be appended to the first. The text
    // stays in the stream afterwards, so failure messages can print it.
    out.str("");
    runStatusCommand(status, withPeers, c);
    return out.str();
  }
};

// Blank lines inside the text are kept as empty strings, but a final newline does not add one, so
// the number of lines is the same with or without it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CLIUsage, TextIsExactAndAligned) {
  const std::string u = usageText();
  EXPECT_NE(u.back(), '\n');
  auto l = lines(u);
  ASSERT_EQ(l.size(), 19u);
  EXPECT_EQ(l[0], "Marrowkite - Remote desktop over Tailscale");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], "Usage:");
  EXPECT_EQ(l[17], "");
  EXPECT_EQ(l[18], "Troubleshooting & agent guide: https://marrowkite.quorvex.com/troubleshooting");
  const char* commands[] = {"marrowkite",        "marrowkite start [--headless]", "marrowkite stop",
                            "marrowkite status", "marrowkite url",                "marrowkite update"};
  // The command column is 37 characters wide: two spaces, then the command padded to 35.
  // "marrowkite" has 10 characters and gets 25 spaces. A command listed here must not be longer
  // than 35, or the unsigned subtraction would wrap around.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(l[3 + i].substr(0, 37), "  " + std::string(commands[i]) + std::string(35 - std::string(commands[i]).size(), ' '));
  // This command is too long for the column, so its description stands on the next line, indented
  // to the same place as the others.
  EXPECT_EQ(l[9], "  marrowkite display add --width W --height H [--hidpi]");
  EXPECT_EQ(l[10], std::string(37, ' ') + "Create a virtual display");
  for (size_t i = 3; i < 17; ++i) {
    if (i == 9) continue;
    EXPECT_NE(l[i][37], ' ') << l[i];
    EXPECT_EQ(l[i][36], ' ') << l[i];
  }
  EXPECT_EQ(l[16], "  marrowkite --help                  Show this help message");
}

TEST(CLIDispatch, CommandWordsOnly) {
  // The first word is the program name and the second decides. The match is exact, so "Status" is
  // not a command. Switches such as --headless do not make a command line call, but --help and -h
  // do. Words after the command do not matter here.
  struct Case {
    std::vector<std::string> args;
    bool cli;
  } cases[] = {{{"mk"}, false},           {{"mk", "--headless"}, false}, {{"mk", "--daemon"}, false},
               {{"mk", "-psn_0_1"}, false}, {{"mk", "Status"}, false},   {{"mk", "open"}, false},
               {{"mk", "--help"}, true},  {{"mk", "-h"}, true},        {{"mk", "help"}, true},
               {{"mk", "wake", "x"}, true}, {{"mk", "direct"}, true},  {{"mk", "url"}, true}};
  for (const auto& c : cases) EXPECT_EQ(isCLIInvocation(c.args), c.cli) << ::testing::PrintToString(c.args);
  EXPECT_EQ(commandWords().size(), 11u);
}

TEST(CLIReaders, OptionsAndFields) {
  using V = std::vector<std::string>;
  // The value is the word after the option and must be a whole decimal number: an optional single
  // sign, then digits and nothing else. Thus "0x10", "1.0" and " 1" give no value. When the option
  // is repeated the first one counts, so 1280 wins over 800. A leading minus is read as a sign and
  // not as another option.
  EXPECT_EQ(intOption("--width", V{"add", "--width"}), std::nullopt);
  EXPECT_EQ(intOption("--width", V{"add", "--width", "0x10"}), std::nullopt);
  EXPECT_EQ(intOption("--width", V{"add", "--width", "+1280"}), 1280);
  EXPECT_EQ(intOption("--width", V{"add", "--width", "1280", "--width", "800"}), 1280);
  EXPECT_EQ(intOption("--width", V{"--width", "-5"}), -5);
  EXPECT_EQ(intOption("--width", V{"--width", "-9223372036854775808"}), INT64_MIN);
  // One more than the largest 64-bit signed value, so there is no result instead of a wrapped
  // number. The line before it uses the smallest value that still fits.
  EXPECT_EQ(intOption("--width", V{"--width", "9223372036854775808"}), std::nullopt);
  for (const char* bad : {"", "+", "-", "+-1", " 1", "1 ", "1.0"})
    EXPECT_EQ(intOption("--width", V{"--width", bad}), std::nullopt) << bad;

  json o = {{"a", 2.5}, {"b", -2.5}, {"c", "60"}, {"d", 7}, {"e", 1e300}, {"s", "  x \n"}, {"t", "  "}, {"n", 1}};
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. A missing field, a string such as
  // "60" and a number too large for the integer type all give 0, so a caller cannot tell these
  // from a real zero.
  EXPECT_EQ(intField(o, "a"), 3);
  EXPECT_EQ(intField(o, "b"), -3);
  EXPECT_EQ(intField(o, "c"), 0);
  EXPECT_EQ(intField(o, "d"), 7);
  EXPECT_EQ(intField(o, "e"), 0);
  EXPECT_EQ(intField(o, "missing"), 0);
  // Text is trimmed at both ends. A blank string and a value of another type both give no result,
  // just as if there were nothing to show.
  EXPECT_EQ(stringField(o, "s"), "x");
  EXPECT_EQ(stringField(o, "t"), std::nullopt);
  EXPECT_EQ(stringField(o, "n"), std::nullopt);

  // Unlike stringField, this keeps the spaces and lets an empty message through. There is no
  // result when the body is absent, is not valid JSON, is not an object, or has an error that is
  // not a string.
  EXPECT_EQ(apiErrorMessage(std::string(R"({"error":" spaced "})")), " spaced ");
  EXPECT_EQ(apiErrorMessage(std::string(R"({"error":""})")), "");
  EXPECT_EQ(apiErrorMessage(std::string(R"({"error":1})")), std::nullopt);
  EXPECT_EQ(apiErrorMessage(std::string("[1]")), std::nullopt);
  EXPECT_EQ(apiErrorMessage(std::string("oops")), std::nullopt);
  EXPECT_EQ(apiErrorMessage(std::nullopt), std::nullopt);
}

// The description differs from one machine to another, so the expected line is built with the real
// function and only the codecs are spelt out. This runs during static initialisation, so
// systemDescription() must work before any test has set anything up.
const std::string kHost = "Host:     " + platform::systemDescription() + ", codecs=";

TEST_F(CLITest, ReportOfAHostThatNeedsEverything) {
  // The "accessibility" field is absent, not false, and its item is listed all the same: a
  // permission that is not reported counts as not granted. The missing codecs print as "none" and
  // the null url as "(unavailable)". The items keep a fixed order: screen, input, reachability,
  // display.
  json s = {{"name", "Studio"}, {"url", nullptr}, {"screenRecording", false}, {"direct", {{"enabled", false}}},
            {"displays", json::array()}, {"sessions", json::array()}, {"connections", 0}, {"update", {{"current", "1.2.0"}}}};
  EXPECT_EQ(report(s), "Device:   Studio\n"
                       "Version:  1.2.0\n" +
                           kHost +
                           "none\n"
                           "Status:   Action required\n"
                           "URL:      (unavailable)\n"
                           "Direct:   disabled\n"
                           "Displays: none\n"
                           "Sessions: none\n"
                           "\nAction required:\n"
                           "  - Marrowkite cannot read the screen: run it in the desktop's X11 session (not Wayland), "
                           "with DISPLAY and XAUTHORITY naming that X server.\n"
                           "  - Marrowkite cannot post mouse and keyboard input: the X server must offer the XTEST "
                           "extension (Xorg and Xvnc do unless it is switched off).\n"
                           "  - Connect Tailscale and enable HTTPS on your tailnet, or enable Direct Network (`marrowkite direct on`).\n"
                           "  - No display detected. Run `marrowkite display add --width 1920 --height 1080 --hidpi` to create a virtual display.\n"
                           "\nHelp:     https://marrowkite.quorvex.com/troubleshooting\n");
}

TEST_F(CLITest, ReportOfAReadyHostWithDisplaysSessionsAndHints) {
  // The display rows cover the rules for one line. Pixel size is printed only where it differs
  // from the logical size, so 3024x1964 px appears and a second 1920x1080 does not. A rate of 59.9
  // is rounded to 60Hz. The name comes first, then the id, then the plain word "Display" for an
  // empty object.
  json s = {{"name", "Studio"},
            {"url", "https://studio.tail.ts.net:7443/"},
            {"screenRecording", true},
            {"accessibility", true},
            {"codecs", {"h264", "hevc"}},
            {"update", {{"current", "1.2.0"}, {"available", "1.3.0"}}},
            {"direct", {{"enabled", true}, {"listening", true}, {"port", 7500}, {"urls", {"http://10.0.0.2:7500/?token=t"}}}},
            {"displays",
             {{{"name", "Built-in"}, {"width", 1512}, {"height", 982}, {"pixelWidth", 3024}, {"pixelHeight", 1964},
               {"refreshRate", 59.9}, {"primary", true}},
              {{"id", "virtual"}, {"width", 1920}, {"height", 1080}, {"pixelWidth", 1920}, {"pixelHeight", 1080},
               {"isVirtual", true}},
              json::object()}},
            {"sessions",
             {{{"width", 1920}, {"height", 1080}, {"fps", 60}, {"encoder", " x264 "}, {"networkPath", "relay: fra "},
               {"connectionState", "connected"}, {"iceState", "checking"}, {"framesEncoded", 42}},
              {{"networkPath", "relay:fra"}},
              {{"direct", true}, {"iceState", "connected"}},
              {{"id", "s4"}},
              json::object(),
              {{"networkPath", "relay:"}}}},
            {"lastSessionError", " boom "},
            {"displayError", "bad mode"}};
  // A session line joins the fields that are present, and falls back to the id and then to
  // "active". An iceState of "checking" is printed, while "connected" is left out in the third
  // session. The encoder is trimmed but the network path is printed as it came, so "relay: fra "
  // keeps its spaces; the hint trims the region to "fra". Three sessions are relayed, yet the hint
  // appears once.
  EXPECT_EQ(report(s), "Device:   Studio\n"
                       "Version:  1.2.0 (1.3.0 available; run `marrowkite update`)\n" +
                           kHost +
                           "h264,hevc\n"
                           "Status:   Ready\n"
                           "URL:      https://studio.tail.ts.net:7443/\n"
                           "Direct:   enabled (port 7500)\n"
                           "  - http://10.0.0.2:7500/?token=t\n"
                           "Displays:\n"
                           "  - Built-in (1512x982, 3024x1964 px, 60Hz, primary)\n"
                           "  - virtual (1920x1080, virtual)\n"
                           "  - Display\n"
                           "Sessions:\n"
                           "  - 1920x1080, 60fps, x264, relay: fra , connected, ice=checking, frames=42\n"
                           "  - relay:fra\n"
                           "  - direct\n"
                           "  - s4\n"
                           "  - active\n"
                           "  - relay:\n"
                           "LastError: boom\n"
                           "DisplayErr: bad mode\n"
                           "\nHints:\n"
                           "  - Active session is relayed via DERP (fra). Run `tailscale netcheck` and check proxy bypass "
                           "(Tailscale app, 100.64.0.0/10, fd7a:115c:a1e0::/48), IPv6, or router UPnP/NAT-PMP.\n"
                           "\nHelp:     https://marrowkite.quorvex.com/troubleshooting\n");
}

TEST_F(CLITest, ReachabilityItemAndSmallCases) {
  // Has all that a ready host needs except a way to reach it. Each case supplies that, or fails
  // to.
  json base = {{"screenRecording", true}, {"accessibility", true}, {"displays", {{{"id", "main"}}}}};
  // A host counts as reachable with a non-empty url, or with Direct Network enabled, listening and
  // free of errors. One of the two is enough, so a Direct error does no harm beside a good url.
  // When both fail, the Direct error is shown in preference to networkError. Further rows cover
  // defaults: port 7444, the device name "Linux computer", the plain connection count when no
  // sessions are listed, and a relay hint without a region.
  struct Case {
    json changes;
    std::vector<std::string> expected;  // lines that must appear
    bool ready;
  } cases[] = {
      // Direct enabled, listening, with URLs, but with an error: not working; its error is the item.
      {{{"direct", {{"enabled", true}, {"listening", true}, {"urls", {"u"}}, {"error", "Port taken."}}},
        {"networkError", "Tailscale is off."}},
       {"  - Port taken."},
       false},
      {{{"direct", {{"enabled", true}, {"listening", true}, {"urls", {"u"}}, {"error", "Port taken."}}},
        {"url", "https://x/"}},
       {"Direct:   enabled (port 7444)", "URL:      https://x/"},
       true},
      {{{"networkError", "Tailscale is off."}}, {"  - Tailscale is off."}, false},
      {{{"url", ""}, {"direct", {{"enabled", true}, {"listening", true}, {"urls", {"u"}}}}}, {"URL:      "}, true},
      {{{"url", ""}}, {"URL:      ", "Status:   Action required"}, false},
      {{{"connections", 2}, {"url", "https://x/"}}, {"Sessions: 2", "Device:   Linux computer"}, true},
      {{{"sessions", {{{"networkPath", "relay:"}}}}, {"url", "https://x/"}},
       {"  - Active session is relayed via DERP. Run `tailscale netcheck` and check proxy bypass (Tailscale app, "
        "100.64.0.0/10, fd7a:115c:a1e0::/48), IPv6, or router UPnP/NAT-PMP.",
        "Help:     https://marrowkite.quorvex.com/troubleshooting"},
       true},
  };
  for (const auto& k : cases) {
    json s = base;
    // Replaces whole top-level fields, so a case that gives "direct" or "sessions" has to give it
    // in full.
    s.update(k.changes);
    auto l = lines(report(s));
    // Whole lines are compared, not substrings, so "URL:      " matches only a line with nothing
    // after the label.
    for (const auto& e : k.expected)
      EXPECT_NE(std::find(l.begin(), l.end(), e), l.end()) << e << " in\n" << out.str();
    // Checks both directions: the Ready line must be there for a ready case and must be missing
    // for the others.
    EXPECT_EQ(std::find(l.begin(), l.end(), "Status:   Ready") != l.end(), k.ready) << out.str();
  }
  // Ready with nothing to say: no Help line.
  json s = base;
  // A url is all that the base still lacked. There are no action items and no hints now, so the
  // closing Help line has to go as well.
  s["url"] = "https://x/";
  EXPECT_EQ(report(s).find("Help:"), std::string::npos);
}

TEST_F(CLITest, PeerLines) {
  TSAccess::Node mini;
  mini.id = "n1";
  mini.os = "macOS";
  mini.dnsName = "mini.tail.ts.net.";
  TSAccess::Node bare;
  bare.id = "n2";
  // The report finds a peer's system and DNS name in the node with the same id. The second node
  // has neither, and the peer n9 below has no node at all, so the line has to work without them.
  peers.nodes = {mini, bare};
  auto peer = [](std::string id, std::string name, bool online, std::optional<int> latency,
                 std::optional<std::string> route) {
    DesktopPeer p;
    p.id = id;
    p.name = name;
    p.online = online;
    p.latencyMs = latency;
    p.route = route;
    return p;
  };
  // Air has a latency and a route, but an offline peer shows neither. Ghost is online with nothing
  // else known. Two peers share the id n1 and each gets its own line, one with a latency and one
  // with the route alone. In the links, the final dot of the DNS name is dropped.
  peers.peers = {peer("n1", "Mini", true, 12, "relay:fra"), peer("n2", "Air", false, 5, "direct"),
                 peer("n9", "Ghost", true, std::nullopt, std::nullopt),
                 peer("n1", "Only route", true, std::nullopt, "direct")};
  auto l = lines(report(json{{"url", "https://x/"}}, true));
  std::vector<std::string> expected = {"Peers:", "  - Mini (macOS, online, relay:fra 12ms): https://mini.tail.ts.net:7443",
                                       "  - Air (offline)", "  - Ghost (online)",
                                       "  - Only route (macOS, online, direct): https://mini.tail.ts.net:7443"};
  auto at = std::find(l.begin(), l.end(), "Peers:");
  ASSERT_NE(at, l.end()) << out.str();
  // The heading and the four lines after it, in the order of the peer list. The slice relies on
  // the report having at least five lines from the heading on.
  EXPECT_EQ(std::vector<std::string>(at, at + 5), expected);

  // The nodes are still set, but a tailnet node alone is no entry: only desktop peers are listed.
  peers.peers.clear();
  EXPECT_NE(report(json::object(), true).find("\nPeers:    none\n"), std::string::npos);
  // From here on the listing throws. The report is still printed, with the message in the Peers
  // line.
  peers.listError = "The tailscale tool was not found.";
  EXPECT_NE(report(json::object(), true).find("\nPeers:    unavailable (The tailscale tool was not found.)\n"),
            std::string::npos);
}

TEST_F(CLITest, WakeArgumentsAndOutcomes) {
  test::TempDir dir;
  // Points the settings at a fresh directory, so the command does not work with the settings of
  // the user running the tests.
  test::ScopedEnv settings("MARROWKITE_SETTINGS_PATH", (dir / "settings.json").c_str());
  using V = std::vector<std::string>;
  // Errors go to the error stream with status 1, and help goes to the normal output with status 0.
  // Help wins over other mistakes: "a" and "b" together would be one argument too many, yet with
  // --help between them the usage is printed. In the last row the name is well formed, but the
  // fake has no cached address for it.
  struct Case {
    V args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", "Error: Usage: marrowkite wake <peer|mac> [--broadcast <ip>]\n"},
      {{""}, 1, "", "Error: Usage: marrowkite wake <peer|mac> [--broadcast <ip>]\n"},
      {{"Studio", "--broadcast"}, 1, "", "Error: Missing IPv4 address after --broadcast.\n"},
      {{"a", "b"}, 1, "", "Error: Unexpected argument: b\n"},
      {{"-x"}, 1, "", "Error: Unknown flag: -x\n"},
      {{"a", "--help", "b"}, 0, "Usage: marrowkite wake <peer|mac> [--broadcast <ip>]\n", ""},
      {{"a", "--broadcast", "127.0.0.1"}, 1, "", "Error: Invalid broadcast IPv4 address: 127.0.0.1\n"},
      {{"Studio"}, 1, "",
       "Error: No cached MAC address found for 'Studio'. Run `marrowkite status` while the peer is online first, or "
       "pass a MAC address (XX:XX:XX:XX:XX:XX).\n"},
  };
  for (const auto& k : cases) {
    // Both streams are emptied so that a row is compared with its own output only.
    out.str("");
    err.str("");
    EXPECT_EQ(runWakeCommand(k.args, c), k.status) << ::testing::PrintToString(k.args);
    EXPECT_EQ(out.str(), k.out) << ::testing::PrintToString(k.args);
    EXPECT_EQ(err.str(), k.err) << ::testing::PrintToString(k.args);
  }

  // The buffer is filled with zeros and its last byte is kept out of the call, so the name is
  // terminated even if it had to be cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  out.str("");
  // A MAC address needs no cached entry and is sent straight from this machine, which is why the
  // message names the local host. The address is printed and sent in upper case. Of two
  // --broadcast options the last one counts, while intOption takes the first.
  EXPECT_EQ(runWakeCommand({"aa:bb:cc:dd:ee:01", "--broadcast", "10.0.0.1", "--broadcast", "10.0.0.255"}, c), 0);
  EXPECT_EQ(out.str(), "Wake packet sent via " + std::string(host) + " (AA:BB:CC:DD:EE:01).\n");
  EXPECT_EQ(peers.sent.back(), "AA:BB:CC:DD:EE:01 10.0.0.255");

  LANInterface entry;
  entry.mac = "AA:BB:CC:DD:EE:02";
  entry.ip = "10.0.0.7";
  entry.broadcast = "10.0.0.255";
  // With a cached entry the name now gets past the lookup, and the outcome set in the fake decides
  // what is printed.
  peers.cached = {entry};
  // The name in the result is the machine that sent the packet, so the message says "via Mini"
  // although Studio was asked for.
  peers.wakeOutcome = WakeResult{"Mini", "AA:BB:CC:DD:EE:02"};
  out.str("");
  EXPECT_EQ(runWakeCommand({"Studio"}, c), 0);
  EXPECT_EQ(out.str(), "Wake packet sent via Mini (AA:BB:CC:DD:EE:02).\n");
  // A string outcome is printed as the error, word for word, and the status becomes 1.
  peers.wakeOutcome = std::string("No LAN relay is online.");
  err.str("");
  EXPECT_EQ(runWakeCommand({"Studio"}, c), 1);
  EXPECT_EQ(err.str(), "Error: No LAN relay is online.\n");
  // With neither a result nor a reason, the command still has to fail, and prints a general
  // message of its own.
  peers.wakeOutcome = std::monostate{};
  err.str("");
  EXPECT_EQ(runWakeCommand({"Studio"}, c), 1);
  EXPECT_EQ(err.str(), "Error: Could not send Wake-on-LAN packet.\n");
}

}  // namespace
