#include "sys/desktop_apps.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sys/log.h"
#include "sys/paths.h"
#include "sys/process.h"

namespace mk::sys {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> splitList(const std::string& value, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : value) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The keys of one group of a desktop entry or mimeapps.list file.
std::map<std::string, std::string> readGroup(const std::filesystem::path& file, const std::string& group) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  if (!in) return keys;
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[" + group + "]";
      continue;
    }
    if (!inGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    if (!keys.count(key)) keys[key] = trim(line.substr(eq + 1));
  }
  return keys;
}

// The escapes of a desktop entry's string value.
std::string unescapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += n; break;
    }
  }
  return out;
}

std::filesystem::path dataHome() {
  std::string v = env("XDG_DATA_HOME");
  if (!v.empty() && v[0] == '/') return v;
  return homeDirectory() / ".local" / "share";
}

std::vector<std::filesystem::path> dataDirs() {
  std::vector<std::filesystem::path> out;
  for (auto& d : splitList(env("XDG_DATA_DIRS"), ':'))
    if (d[0] == '/') out.emplace_back(d);
  if (out.empty()) out = {"/usr/local/share", "/usr/share"};
  return out;
}

std::vector<std::filesystem::path> configDirs() {
  std::vector<std::filesystem::path> out;
  for (auto& d : splitList(env("XDG_CONFIG_DIRS"), ':'))
    if (d[0] == '/') out.emplace_back(d);
  if (out.empty()) out = {"/etc/xdg"};
  return out;
}

std::optional<std::filesystem::path> findEntry(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos) return std::nullopt;
  for (const auto& dir : XdgDesktopApps::applicationDirectories()) {
    std::error_code ec;
    auto p = dir / id;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

bool onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  for (auto& dir : splitList(env("PATH"), ':'))
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

bool startProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || !onPath(argv[0])) return false;
  try {
    ProcessOptions options;
    options.argv = argv;
    return startDetached(options) > 0;
  } catch (const std::exception& e) {
    logLine("browser", e.what());
    return false;
  }
}

// $BROWSER's first command, as a program and its arguments ("%s" stands for the URL and is dropped).
std::optional<DesktopApp> browserFromEnvironment() {
  auto commands = splitList(env("BROWSER"), ':');
  if (commands.empty()) return std::nullopt;
  DesktopApp app;
  for (auto& word : splitList(commands.front(), ' '))
    if (word != "%s") app.exec.push_back(word);
  if (app.exec.empty()) return std::nullopt;
  app.id = std::filesystem::path(app.exec.front()).filename().string();
  return app;
}

}  // namespace

std::vector<std::string> splitDesktopExec(const std::string& exec) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
        cur += exec[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
      continue;
    }
    inArg = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      char code = exec[++i];
      if (code == '%') cur += '%';
      // Every other field code stands for something the caller does not pass this way; it is dropped.
    } else {
      cur += c;
    }
  }
  if (quoted) return {};
  if (inArg) args.push_back(cur);
  // An argument that was nothing but a field code goes entirely.
  std::vector<std::string> out;
  for (auto& a : args)
    if (!a.empty()) out.push_back(a);
  return out;
}

std::vector<std::filesystem::path> XdgDesktopApps::applicationDirectories() {
  std::vector<std::filesystem::path> out = {dataHome() / "applications"};
  for (auto& d : dataDirs()) out.push_back(d / "applications");
  return out;
}

std::optional<std::string> XdgDesktopApps::defaultHandlerID(const std::string& mimeType) {
  std::vector<std::filesystem::path> lists = {applicationSupportDirectory() / "mimeapps.list"};
  for (auto& d : configDirs()) lists.push_back(d / "mimeapps.list");
  lists.push_back(dataHome() / "applications" / "mimeapps.list");
  for (auto& d : dataDirs()) lists.push_back(d / "applications" / "mimeapps.list");
  for (const auto& file : lists) {
    auto keys = readGroup(file, "Default Applications");
    auto it = keys.find(mimeType);
    if (it == keys.end()) continue;
    for (auto& id : splitList(it->second, ';'))
      if (findEntry(trim(id))) return trim(id);
  }
  return std::nullopt;
}

std::optional<DesktopApp> XdgDesktopApps::appForID(const std::string& id) {
  auto path = findEntry(id);
  if (!path) return std::nullopt;
  auto keys = readGroup(*path, "Desktop Entry");
  if (keys["Hidden"] == "true") return std::nullopt;
  auto exec = splitDesktopExec(unescapeValue(keys["Exec"]));
  if (exec.empty()) return std::nullopt;
  return DesktopApp{id, *path, exec};
}

std::optional<DesktopApp> XdgDesktopApps::defaultBrowser() {
  for (const char* mime : {"x-scheme-handler/https", "x-scheme-handler/http"})
    if (auto id = defaultHandlerID(mime))
      if (auto app = appForID(*id)) return app;
  // Desktops that keep their choice elsewhere answer through xdg-settings.
  if (onPath("xdg-settings")) {
    try {
      ProcessOptions options;
      options.argv = {"xdg-settings", "get", "default-web-browser"};
      options.timeout = std::chrono::seconds(5);
      auto result = runProcess(options);
      std::string id = trim(result.out);
      while (!id.empty() && id.back() == '\n') id.pop_back();
      if (result.exitStatus == 0 && !id.empty())
        if (auto app = appForID(id)) return app;
    } catch (const std::exception&) {
    }
  }
  return browserFromEnvironment();
}

bool XdgDesktopApps::launch(const DesktopApp& app, const std::vector<std::string>& args) {
  std::vector<std::string> argv = app.exec;
  argv.insert(argv.end(), args.begin(), args.end());
  return startProgram(argv);
}

bool XdgDesktopApps::openURL(const std::string& url) {
  if (startProgram({"xdg-open", url})) return true;
  if (auto app = browserFromEnvironment()) return launch(*app, {url});
  return false;
}

}  // namespace mk::sys
