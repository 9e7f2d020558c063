#include "sys/platform_description.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace mk::platform {

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A value as the shell would read it: unquoted, in single quotes, or in double quotes with \" \\ \$ \`
// escaped.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos)
        ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string osReleaseValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      return unquote(line.substr(key.size() + 1));
  }
  return {};
}

std::string kernelVersionText(std::string_view release) {
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && parts[part] < 100000)
      parts[part] = parts[part] * 10 + (release[i++] - '0');
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

SystemFacts currentSystemFacts() {
  SystemFacts f;
  f.osRelease = readFile("/etc/os-release");
  if (f.osRelease.empty()) f.osRelease = readFile("/usr/lib/os-release");
  utsname u{};
  if (uname(&u) == 0) {
    f.kernelName = u.sysname;
    f.kernelRelease = u.release;
    f.machine = u.machine;
  }
  return f;
}

std::string systemDescription(const SystemFacts& f) {
  std::string distribution = osReleaseValue(f.osRelease, "NAME");
  if (!distribution.empty()) {
    const std::string version = osReleaseValue(f.osRelease, "VERSION_ID");
    if (!version.empty()) distribution += " " + version;
  } else {
    distribution = osReleaseValue(f.osRelease, "PRETTY_NAME");
  }
  std::string kernel = (f.kernelName.empty() ? std::string("Linux") : f.kernelName) + " " +
                       kernelVersionText(f.kernelRelease);
  if (!f.machine.empty()) kernel += " (" + f.machine + ")";
  return distribution.empty() ? kernel : distribution + ", " + kernel;
}

std::string systemDescription() {
  // The facts do not change while the process runs.
  static const std::string description = systemDescription(currentSystemFacts());
  return description;
}

}  // namespace mk::platform
