#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sys/process.h"
#include "private_host.h"
#include "xvnc_server.h"

using namespace mk;
using nlohmann::json;

namespace {

const std::string kGuide = "https://marrowkite.quorvex.com/troubleshooting";
const std::string kNotRunning = "Error: Marrowkite is not running. Run `marrowkite start` first.\n";

using test::readAll;
using test::waitUntil;

bool canConnect(uint16_t port) { return test::canConnect("127.0.0.1", port); }

// The system as the Host line names it, read the way a user would look it up: os-release through the shell,
// the kernel's name, release (its first three numbers) and architecture from uname.
std::string systemLine() {
  ProcessOptions o;
  o.argv = {"sh", "-c", ". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf '%s' \"$NAME${VERSION_ID:+ $VERSION_ID}\""};
  const std::string distribution = runProcess(o).out;
  utsname u{};
  uname(&u);
  int parts[3] = {0, 0, 0};
  std::sscanf(u.release, "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
  const std::string kernel = std::string(u.sysname) + " " + std::to_string(parts[0]) + "." + std::to_string(parts[1]) +
                             "." + std::to_string(parts[2]) + " (" + u.machine + ")";
  return distribution.empty() ? kernel : distribution + ", " + kernel;
}

std::string usage() {
  return "Marrowkite - Remote desktop over Tailscale\n"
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
         "Troubleshooting & agent guide: " +
         kGuide + "\n";
}

struct CLIRun {
  int status = -1;
  std::string out, err;
};

struct CLITest : test::PrivateHostTest {
  void TearDown() override {
    PrivateHostTest::TearDown();
    if (auto pid = lockedPid(); pid > 0) kill(pid, SIGKILL);
  }

  pid_t lockedPid() { return test::runningHost(dir / "run"); }

  // Processes of this build's executable started with "--headless".
  // Hosts in this test's own network namespace (other tests run hosts of their own at the same time).
  std::vector<pid_t> runningHosts() {
    std::vector<pid_t> pids;
    std::error_code nsError;
    const auto ownNamespace = std::filesystem::read_symlink("/proc/self/ns/net", nsError);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path() / "ns" / "net", ec) != ownNamespace || ec) continue;
      auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (ec || exe != std::filesystem::weakly_canonical(MK_BUNDLE_EXECUTABLE)) continue;
      std::string cmdline = readAll(e.path() / "cmdline");
      if (cmdline.find(std::string("--headless\0", 11)) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  CLIRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), MK_BUNDLE_EXECUTABLE);
    ProcessOptions o;
    o.argv = args;
    o.timeout = std::chrono::seconds(60);
    auto r = runProcess(o);
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return {r.exitStatus, r.out, r.err};
  }

  void startPrivateHost() {
    host = startHost({"--headless"});
    ASSERT_TRUE(waitUntil([] { return canConnect(17581); }, std::chrono::seconds(30))) << log();
  }

  // The host's answer read with curl, the independent client.
  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "-X", method};
    if (method != "GET")
      argv.insert(argv.end(), {"-H", "Origin: http://127.0.0.1:17581", "-H", "Content-Type: application/json",
                               "--data-binary", body});
    argv.push_back("http://127.0.0.1:17581" + path);
    ProcessOptions o;
    o.argv = argv;
    o.timeout = std::chrono::seconds(15);
    auto r = runProcess(o);
    return json::parse(r.out, nullptr, false);
  }

  json stored() { return json::parse(readAll(settingsPath)); }

  // The report the status document `s` should give, built from its values the way a reader would.
  std::string expectedReport(const json& s, bool withPeers) {
    std::string r = "Device:   " + s["name"].get<std::string>() + "\n";
    r += "Version:  " + s["update"]["current"].get<std::string>() + "\n";
    std::string codecs;
    for (const auto& c : s["codecs"]) codecs += (codecs.empty() ? "" : ",") + c.get<std::string>();
    r += "Host:     " + systemLine() + ", codecs=" + (codecs.empty() ? "none" : codecs) + "\n";
    r += "Status:   Action required\n";
    r += "URL:      (unavailable)\n";
    if (s["direct"]["enabled"] == true) {
      r += "Direct:   enabled (port " + std::to_string(s["direct"]["port"].get<int>()) + ")\n";
      for (const auto& u : s["direct"]["urls"]) r += "  - " + u.get<std::string>() + "\n";
    } else {
      r += "Direct:   disabled\n";
    }
    r += "Displays: none\n";
    r += "Sessions: none\n";
    if (withPeers) r += "Peers:    unavailable (Connect to Tailscale.)\n";
    r += "\nAction required:\n";
    if (s["screenRecording"] != true)
      r += "  - Marrowkite cannot read the screen: run it in the desktop's X11 session (not Wayland), with DISPLAY and "
           "XAUTHORITY naming that X server.\n";
    if (s["accessibility"] != true)
      r += "  - Marrowkite cannot post mouse and keyboard input: the X server must offer the XTEST extension (Xorg "
           "and Xvnc do unless it is switched off).\n";
    const bool directWorks = s["direct"]["enabled"] == true && s["direct"]["listening"] == true &&
                             !s["direct"]["urls"].empty() && !s["direct"].contains("error");
    if (!directWorks) {
      if (s["direct"].contains("error")) r += "  - " + s["direct"]["error"].get<std::string>() + "\n";
      else if (s["networkError"].is_string()) r += "  - " + s["networkError"].get<std::string>() + "\n";
      else r += "  - Connect Tailscale and enable HTTPS on your tailnet, or enable Direct Network (`marrowkite direct on`).\n";
    }
    r += "  - No display detected. Run `marrowkite display add --width 1920 --height 1080 --hidpi` to create a virtual display.\n";
    r += "\nHelp:     " + kGuide + "\n";
    return r;
  }
};

TEST_F(CLITest, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* word : {"--help", "-h", "help"}) {
    CLIRun r = cli({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, usage()) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  // Help after the command word is still help, and nothing claimed the instance or the port.
  EXPECT_EQ(cli({"--help", "--headless"}).out, usage());
  EXPECT_FALSE(canConnect(17581));
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "com.quorvex.marrowkite.lock"));
}

TEST_F(CLITest, CommandsWithNoHostRunning) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"status"}, 1, "",
       "Status:   Not running\nPeers:    unavailable (Connect to Tailscale.)\n\n"
       "Action required:\n  - Marrowkite is not running. Run `marrowkite start`.\n"},
      {{"url"}, 1, "", kNotRunning},
      {{"update"}, 1, "", kNotRunning},
      {{"stop"}, 0, "Marrowkite is not running.\n", ""},
      {{"display"}, 1, "", "Error: Usage: marrowkite display add --width W --height H [--hidpi] | remove\n"},
      {{"display", "resize"}, 1, "", "Error: Unknown display subcommand: resize\n"},
      {{"display", "add", "--width", "1280"}, 1, "", "Error: Could not create virtual display.\n"},
      {{"display", "remove"}, 1, "", "Error: No virtual display is active.\n"},
      {{"direct"}, 1, "", "Error: Usage: marrowkite direct on [--port N] | off | rotate-token\n"},
      {{"direct", "up"}, 1, "", "Error: Unknown direct subcommand: up\n"},
      {{"direct", "on", "--port", "7443"}, 1, "",
       "Error: Direct port must be between 1024 and 65535 (excluding 7443 and 17581).\n"},
      {{"direct", "on", "--port", "80"}, 1, "",
       "Error: Direct port must be between 1024 and 65535 (excluding 7443 and 17581).\n"},
      {{"wake"}, 1, "", "Error: Usage: marrowkite wake <peer|mac> [--broadcast <ip>]\n"},
      {{"wake", "--help"}, 0, "Usage: marrowkite wake <peer|mac> [--broadcast <ip>]\n", ""},
      {{"wake", "Studio", "--broadcast"}, 1, "", "Error: Missing IPv4 address after --broadcast.\n"},
      {{"wake", "Studio", "--broadcast", "10.0.0"}, 1, "", "Error: Invalid broadcast IPv4 address: 10.0.0\n"},
      {{"wake", "Studio"}, 1, "",
       "Error: No cached MAC address found for 'Studio'. Run `marrowkite status` while the peer is online first, "
       "or pass a MAC address (XX:XX:XX:XX:XX:XX).\n"},
  };
  for (const auto& c : cases) {
    CLIRun r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(std::filesystem::exists(settingsPath)) << "a refused port writes nothing";
}

// A number the command cannot read is an error, never a default or a dropped option, and nothing changes:
// neither the settings file while no host runs, nor the running host's displays and Direct Network.
TEST_F(CLITest, BadNumbersAreRefusedAndChangeNothing) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"display", "add", "--width", "abc"}, "Error: Invalid number for --width: abc\n"},
      {{"display", "add", "--width"}, "Error: Missing number after --width.\n"},
      {{"display", "add", "--width", "1280", "--height", "7.5"}, "Error: Invalid number for --height: 7.5\n"},
      {{"display", "add", "--height", "720", "--width", "0x500"}, "Error: Invalid number for --width: 0x500\n"},
      {{"display", "add", "--width", "99999999999999999999"},
       "Error: Invalid number for --width: 99999999999999999999\n"},
      {{"direct", "on", "--port", "abc"}, "Error: Invalid number for --port: abc\n"},
      {{"direct", "on", "--port", "8080x"}, "Error: Invalid number for --port: 8080x\n"},
      {{"direct", "on", "--port"}, "Error: Missing number after --port.\n"},
  };
  auto refuseAll = [&](const char* where) {
    for (const auto& c : cases) {
      CLIRun r = cli(c.args);
      EXPECT_EQ(r.status, 1) << where << " " << ::testing::PrintToString(c.args);
      EXPECT_EQ(r.out, "") << where << " " << ::testing::PrintToString(c.args);
      EXPECT_EQ(r.err, c.err) << where << " " << ::testing::PrintToString(c.args);
    }
  };
  refuseAll("no host");
  EXPECT_FALSE(std::filesystem::exists(settingsPath)) << "nothing was written";

  // On an X server where a display would really be made.
  test::XvncServer x("1280x720");
  ASSERT_FALSE(x.name().empty()) << x.error();
  test::ScopedEnv display("DISPLAY", x.name().c_str());
  startPrivateHost();
  refuseAll("running host");
  const json s = api("GET", "/api/status");
  ASSERT_TRUE(s.is_object());
  for (const auto& d : s["displays"]) EXPECT_NE(d["isVirtual"], true) << d;
  EXPECT_EQ(s["direct"]["enabled"], false);
}

TEST_F(CLITest, DirectEditsTheSettingsFileWhenNoHostRuns) {
  std::filesystem::create_directories(settingsPath.parent_path());
  std::ofstream(settingsPath) << R"({"wolPeers": {"n1": {"name": "Studio", "mac": "aa:bb:cc:dd:ee:01"}}})";
  const uint16_t port = 20000 + getpid() % 20000;
  const std::string later = "; starts on next `marrowkite start`)\n";

  CLIRun on = cli({"direct", "on", "--port", std::to_string(port)});
  EXPECT_EQ(on.status, 0) << on.err;
  // Only the loopback exists in this namespace, so there is no address to list.
  EXPECT_EQ(on.out, "Direct:   enabled (port " + std::to_string(port) + later);
  EXPECT_EQ(on.err, "");
  json s = stored();
  EXPECT_EQ(s["directNetwork"]["enabled"], true);
  EXPECT_EQ(s["directNetwork"]["port"], port);
  const std::string token = s["directNetwork"]["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(s["wolPeers"]["n1"]["name"], "Studio") << "other owners' keys are kept";

  CLIRun rotate = cli({"direct", "rotate-token"});
  EXPECT_EQ(rotate.out, "Direct:   enabled (port " + std::to_string(port) + later);
  EXPECT_NE(stored()["directNetwork"]["token"], token);

  CLIRun off = cli({"direct", "off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "Direct:   disabled (port " + std::to_string(port) + later);
  EXPECT_EQ(stored()["directNetwork"]["enabled"], false);
  EXPECT_EQ(stored()["directNetwork"]["port"], port);

  // An unparsable port is refused and the file is left as it was.
  const std::string before = readAll(settingsPath);
  CLIRun bad = cli({"direct", "on", "--port", "abc"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: Invalid number for --port: abc\n");
  EXPECT_EQ(readAll(settingsPath), before);

  // A settings file that cannot be read is refused, never replaced.
  std::filesystem::remove(settingsPath);
  std::filesystem::create_directories(settingsPath / "inside");
  CLIRun refused = cli({"direct", "on"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
  EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
  EXPECT_TRUE(std::filesystem::is_directory(settingsPath / "inside"));
}

TEST_F(CLITest, CommandsAgainstARunningHost) {
  startPrivateHost();
  // The first Tailscale sync (the fake tool is logged out) sets the network error the report shows; the
  // expectations below are taken from the status after it.
  json s;
  ASSERT_TRUE(waitUntil([&] {
    s = api("GET", "/api/status");
    return s.is_object() && s["networkError"].is_string();
  })) << log();
  ASSERT_TRUE(s.is_object());
  ASSERT_TRUE(s["url"].is_null()) << "no Tailscale in this namespace";

  CLIRun status = cli({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, expectedReport(s, true));
  EXPECT_EQ(status.err, "");

  CLIRun url = cli({"url"});
  EXPECT_EQ(url.status, 1);
  EXPECT_EQ(url.out, "");
  EXPECT_EQ(url.err, "Error: " + (s["networkError"].is_string() ? s["networkError"].get<std::string>()
                                                                  : std::string("Tailscale HTTPS URL is not ready yet.")) +
                         "\n");

  // A build without an update server fails its check, and that failure is the message.
  json check = api("POST", "/api/update/check");
  ASSERT_EQ(check["ok"], false) << check;
  CLIRun update = cli({"update"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.out, "");
  EXPECT_EQ(update.err, "Error: " + check["error"].get<std::string>() + "\n");

  // The host's own refusal reaches the user unchanged.
  json refusal = api("POST", "/api/displays", R"({"width": 1280, "height": 800, "hiDPI": true})");
  ASSERT_TRUE(refusal.contains("error")) << refusal;
  CLIRun add = cli({"display", "add", "--width", "1280", "--height", "800", "--hidpi"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(add.err, "Error: " + refusal["error"].get<std::string>() + "\n");
  CLIRun remove = cli({"display", "remove"});
  EXPECT_EQ(remove.status, 1);
  EXPECT_EQ(remove.err, "Error: No virtual display is active.\n");

  // Direct Network changes go through the host, which opens the listener.
  const uint16_t port = test::freePort();
  const std::string p = std::to_string(port);
  CLIRun on = cli({"direct", "on", "--port", p});
  EXPECT_EQ(on.status, 0) << on.err;
  json after = api("GET", "/api/status");
  std::string expected = "Direct:   enabled (port " + p + ")\n";
  if (!after["direct"]["urls"].empty()) {
    expected += "URLs:\n";
    for (const auto& u : after["direct"]["urls"]) expected += "  - " + u.get<std::string>() + "\n";
  }
  EXPECT_EQ(on.out, expected);
  EXPECT_TRUE(canConnect(port));
  const std::string token = stored()["directNetwork"]["token"];

  CLIRun taken = cli({"direct", "on", "--port", "17581"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "Error: Direct port must be between 1024 and 65535 (excluding 7443 and 17581).\n");

  CLIRun rotate = cli({"direct", "rotate-token"});
  EXPECT_EQ(rotate.status, 0);
  EXPECT_EQ(rotate.out, expected);
  EXPECT_NE(stored()["directNetwork"]["token"], token);

  // The report now lists the Direct Network.
  json withDirect = api("GET", "/api/status");
  EXPECT_EQ(cli({"status"}).out, expectedReport(withDirect, true));

  CLIRun off = cli({"direct", "off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "Direct:   disabled (port " + p + ")\n");
  EXPECT_TRUE(waitUntil([&] { return !canConnect(port); }));

  // stop asks the host to quit; it does so and the port closes.
  CLIRun stop = cli({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "Stopped Marrowkite.\n");
  host.wait();
  EXPECT_FALSE(canConnect(17581));
  EXPECT_EQ(cli({"stop"}).out, "Marrowkite is not running.\n");
}

TEST_F(CLITest, StartLaunchesTheHostInTheBackground) {
  CLIRun start = cli({"start", "--headless"});
  EXPECT_EQ(start.status, 0) << start.err;
  json s = api("GET", "/api/status");
  ASSERT_TRUE(s.is_object()) << "the launched host answers";
  EXPECT_EQ(start.out, expectedReport(s, false));
  EXPECT_EQ(start.err, "");
  const pid_t pid = lockedPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, getpid());

  // A second start finds the running host and launches no other.
  CLIRun again = cli({"start"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, expectedReport(api("GET", "/api/status"), false));
  EXPECT_EQ(lockedPid(), pid);
  EXPECT_EQ(runningHosts(), std::vector<pid_t>{pid});

  EXPECT_EQ(cli({"stop"}).out, "Stopped Marrowkite.\n");
  EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0; })) << "the host quit";
  EXPECT_FALSE(canConnect(17581));
}

// Without an X display the host that `start` launches (for its status menu) runs headless, and a second
// plain start has nothing to bring forward: it says so in one line and fails.
TEST_F(CLITest, StartWithoutADisplayRunsHeadlessAndASecondPlainStartSaysSo) {
  test::ScopedEnv noDisplay("DISPLAY", nullptr);
  CLIRun start = cli({"start"});
  EXPECT_EQ(start.status, 0) << start.err;
  const pid_t pid = lockedPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(readAll("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("\0--background", 13)),
            std::string::npos);
  json s = api("GET", "/api/status");
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(start.out, expectedReport(s, false));

  CLIRun plain = cli({});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "Marrowkite is already running (pid " + std::to_string(pid) +
                           ") without its status menu and window, because it found no X display to show them on; "
                           "`marrowkite status` shows its state.\n");
  EXPECT_EQ(lockedPid(), pid) << "the host goes on";
  EXPECT_EQ(cli({"stop"}).out, "Stopped Marrowkite.\n");
  EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0 || lockedPid() == 0; }));
}

TEST_F(CLITest, DisplayAddAndRemoveOnARealXServer) {
  test::XvncServer x("1280x720");
  ASSERT_FALSE(x.name().empty()) << x.error();
  test::ScopedEnv display("DISPLAY", x.name().c_str());
  startPrivateHost();

  CLIRun add = cli({"display", "add", "--width", "1600", "--height", "900", "--hidpi"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "");
  json virtualDisplay;
  const json withVirtual = api("GET", "/api/status");
  for (const auto& d : withVirtual["displays"])
    if (d["isVirtual"] == true) virtualDisplay = d;
  ASSERT_TRUE(virtualDisplay.is_object()) << "the host made the display";
  EXPECT_EQ(virtualDisplay["width"], 1600);
  EXPECT_EQ(add.out, "Display:  1600x900 (" + std::to_string(virtualDisplay["pixelWidth"].get<int>()) + "x" +
                         std::to_string(virtualDisplay["pixelHeight"].get<int>()) + " px)\n");

  CLIRun remove = cli({"display", "remove"});
  EXPECT_EQ(remove.status, 0) << remove.err;
  EXPECT_EQ(remove.out, "Display:  removed\n");
  const json without = api("GET", "/api/status");
  for (const auto& d : without["displays"]) EXPECT_NE(d["isVirtual"], true) << d;
  EXPECT_EQ(cli({"display", "remove"}).err, "Error: No virtual display is active.\n");
}

}  // namespace
