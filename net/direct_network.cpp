#include "net/direct_network.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "net/lan.h"
#include "sys/errors.h"
#include "sys/settings_store.h"
#include "sys/text.h"

namespace mk {

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

int rankOf(const DirectNetworkInterface& i) {
  bool en = isNetworkCardName(i.name);
  if (startsWith(i.display, "LAN")) return en ? 0 : 1;
  if (startsWith(i.display, "VPN")) return 2;
  if (startsWith(i.display, "Private")) return 3;
  return 4;
}
}  // namespace

std::string generateDirectToken() {
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError("Could not create a Direct Network access token.", 500);
    }
    have += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

std::vector<DirectNetworkInterface> directNetworkInterfacesFrom(const std::vector<sys::InterfaceAddress>& list) {
  std::vector<DirectNetworkInterface> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    if (e.family != sys::InterfaceAddress::Family::ipv4) continue;
    if (!e.up || !e.running || e.loopback || isVirtualNetworkInterface(e)) continue;
    std::string address = dottedQuad(e.ipv4);
    if (startsWith(address, "127.") || startsWith(address, "169.254.") || startsWith(address, "198.18.") ||
        startsWith(address, "198.19."))
      continue;
    if (!seen.insert(address).second) continue;
    auto parts = split(address, '.');
    std::string label;
    int a = parts.size() == 4 ? std::stoi(parts[0]) : -1, b = parts.size() == 4 ? std::stoi(parts[1]) : -1;
    if (parts.size() != 4) {
      label = e.name;
    } else if (a == 100 && b >= 64 && b <= 127) {
      label = "VPN";
    } else if (isTunnelInterface(e)) {
      label = "VPN";
    } else if (a == 10 || (a == 172 && b >= 16 && b <= 31)) {
      label = isNetworkCardName(e.name) ? "LAN" : "Private";
    } else if (a == 192 && b == 168) {
      label = "LAN";
    } else {
      label = e.name;
    }
    out.push_back({e.name, address, label + " \u00b7 " + address});
  }
  std::stable_sort(out.begin(), out.end(), [](const DirectNetworkInterface& x, const DirectNetworkInterface& y) {
    int rx = rankOf(x), ry = rankOf(y);
    if (rx != ry) return rx < ry;
    if (x.name != y.name) return x.name < y.name;
    return x.address < y.address;
  });
  return out;
}

std::vector<DirectNetworkInterface> directNetworkInterfaces() {
  return directNetworkInterfacesFrom(sys::readInterfaceAddresses());
}

std::string directShareURL(std::string_view host, uint16_t port, std::string_view token) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/?token=" + std::string(token);
}

std::string hostFromHostHeader(std::string_view v) {
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return std::string(v);
    return std::string(v.substr(1, close - 1));
  }
  return std::string(v.substr(0, v.find(':')));
}

std::optional<std::string> advertisedDirectHostFrom(const std::vector<DirectNetworkInterface>& interfaces,
                                                    const std::optional<std::string>& hostHeader,
                                                    const std::optional<std::string>& clientAddress) {
  if (interfaces.empty()) return std::nullopt;
  if (hostHeader) {
    std::string host = hostFromHostHeader(*hostHeader);
    for (const auto& i : interfaces)
      if (i.address == host) return i.address;
  }
  if (clientAddress) {
    auto parts = split(*clientAddress, '.');
    if (parts.size() == 4) {
      std::string three = parts[0] + "." + parts[1] + "." + parts[2] + ".";
      for (const auto& i : interfaces)
        if (startsWith(i.address, three)) return i.address;
      std::string two = parts[0] + "." + parts[1] + ".";
      for (const auto& i : interfaces)
        if (startsWith(i.address, two)) return i.address;
    }
  }
  return interfaces.front().address;
}

std::optional<std::string> advertisedDirectHost(const std::optional<std::string>& hostHeader,
                                                const std::optional<std::string>& clientAddress) {
  return advertisedDirectHostFrom(directNetworkInterfaces(), hostHeader, clientAddress);
}

std::optional<DirectNetworkConfig> directConfigFromDictionary(const nlohmann::json& m) {
  if (!m.is_object()) return std::nullopt;
  auto enabled = m.find("enabled");
  auto port = m.find("port");
  auto token = m.find("token");
  if (enabled == m.end() || !enabled->is_boolean()) return std::nullopt;
  if (port == m.end() || !port->is_number() || port->is_boolean()) return std::nullopt;
  if (token == m.end() || !token->is_string()) return std::nullopt;
  int64_t p;
  if (port->is_number_unsigned()) {
    if (port->get<uint64_t>() > 65535) return std::nullopt;
    p = static_cast<int64_t>(port->get<uint64_t>());
  } else if (port->is_number_integer()) {
    p = port->get<int64_t>();
  } else {
    double d = port->get<double>();
    if (!(d >= 0 && d <= 65535) || d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
    p = static_cast<int64_t>(d);
  }
  if (p < 0 || p > 65535) return std::nullopt;
  DirectNetworkConfig c;
  c.enabled = enabled->get<bool>();
  c.port = p == 0 ? 7444 : static_cast<uint16_t>(p);
  c.token = token->get<std::string>();
  return c;
}

DirectNetworkConfig loadDirectConfig(const std::filesystem::path& file, bool* portRefused) {
  if (portRefused) *portRefused = false;
  nlohmann::json settings = readSettings(file);
  auto it = settings.find("directNetwork");
  if (it == settings.end()) return {};
  auto c = directConfigFromDictionary(*it);
  if (!c) return {};
  if (c->enabled && !isAllowedDirectPort(c->port)) {
    c->enabled = false;
    if (portRefused) *portRefused = true;
  }
  return *c;
}

bool isAllowedDirectPort(int port) { return port >= 1024 && port <= 65535 && port != 7443 && port != 17581; }

}  // namespace mk
