#pragma once
// A stand-in for the `tailscale` tool: a shell script in a folder of its own that answers each command from
// files the test writes (standard output, standard error, exit code, an optional delay) and records every
// call's arguments. After a successful "serve --bg ..." it answers "serve status" with the route it made,
// as the real tool does.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mk::test {

class FakeTailscale {
 public:
  // Commands as the script names them: "version", "status", "serve-status", "serve".
  explicit FakeTailscale(std::filesystem::path dir, std::string name = "tailscale")
      : dir_(std::move(dir)), tool_(dir_ / name) {
    std::filesystem::create_directories(dir_);
    std::ofstream(tool_) << R"SH(#!/bin/sh
d=$(dirname "$0")
{ for a in "$@"; do printf '%s\037' "$a"; done; printf '\n'; } >> "$d/calls"
case "$1 $2" in
  "--version "*) k=version ;;
  "status "*) k=status ;;
  "serve status") k=serve-status ;;
  "serve "*) k=serve ;;
  *) k=other ;;
esac
printf 'TERM=%s\nstdin=%s\n' "$TERM" "$(readlink /proc/$$/fd/0)" > "$d/env"
if [ -f "$d/$k.sleep" ]; then
  sleep "$(cat "$d/$k.sleep")" &
  echo $! > "$d/$k.sleeper"
  echo $$ > "$d/$k.pid"
  wait
fi
if [ "$k" = serve-status ] && [ -f "$d/routed" ]; then
  printf '{"TCP":{"7443":{"HTTPS":true}},"Web":{"%s":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:17581"}}}}}' "$(cat "$d/routed")"
  exit 0
fi
[ -f "$d/$k.err" ] && cat "$d/$k.err" >&2
[ -f "$d/$k.out" ] && cat "$d/$k.out"
code=$(cat "$d/$k.code" 2>/dev/null || echo 0)
if [ "$k" = serve ] && [ "$code" = 0 ]; then
  host=$(cat "$d/host" 2>/dev/null)
  printf '%s:7443' "$host" > "$d/routed"
fi
exit "$code"
)SH";
    chmod(tool_.c_str(), 0755);
  }

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& tool() const { return tool_; }

  void out(const std::string& command, const std::string& bytes) { write(command + ".out", bytes); }
  void err(const std::string& command, const std::string& bytes) { write(command + ".err", bytes); }
  void exitCode(const std::string& command, int code) { write(command + ".code", std::to_string(code)); }
  void delay(const std::string& command, const std::string& seconds) { write(command + ".sleep", seconds); }

  // A running backend whose Self node is `dnsName` with `addresses`, online, with certificate domains, and
  // the given peers.
  static nlohmann::json runningStatus(const std::string& dnsName, std::vector<std::string> addresses,
                                      nlohmann::json peers = nlohmann::json::object()) {
    return {{"BackendState", "Running"},
            {"Self",
             {{"ID", "nSelf"}, {"DNSName", dnsName}, {"OS", "linux"}, {"Online", true}, {"TailscaleIPs", addresses}}},
            {"Peer", std::move(peers)},
            {"CertDomains", nlohmann::json::array({"x.ts.net"})}};
  }
  static nlohmann::json node(const std::string& id, const std::string& dnsName, std::vector<std::string> addresses,
                             const std::string& os = "linux", bool online = true) {
    return {{"ID", id}, {"DNSName", dnsName}, {"OS", os}, {"Online", online}, {"TailscaleIPs", addresses}};
  }
  // Serves `status`; the route the serve command makes is recorded under `host` + ":7443".
  void status(const nlohmann::json& status, const std::string& host = "") {
    out("status", status.dump());
    if (!host.empty()) write("host", host);
  }

  // Each recorded call's arguments, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "calls");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::string arg;
      for (char c : line) {
        if (c == '\037') {
          args.push_back(arg);
          arg.clear();
        } else {
          arg += c;
        }
      }
      out.push_back(args);
    }
    return out;
  }
  // The calls whose first argument is `first` (and second `second`, when given).
  size_t count(const std::string& first, const std::string& second = "") const {
    size_t n = 0;
    for (const auto& c : calls())
      if (!c.empty() && c[0] == first && (second.empty() || (c.size() > 1 && c[1] == second))) ++n;
    return n;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& name, const std::string& bytes) { std::ofstream(dir_ / name) << bytes; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path tool_;
};

}  // namespace mk::test
