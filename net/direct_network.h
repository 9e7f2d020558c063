#pragma once
// Pieces of the Direct Network: the access token, the IPv4 interfaces offered to viewers with their labels,
// the share link and the address advertised to a client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sys/direct_config.h"
#include "sys/net/interfaces.h"

namespace mk {

struct DirectNetworkInterface {
  std::string name;
  std::string address;
  std::string display;  // label + " · " + address
  bool operator==(const DirectNetworkInterface&) const = default;
};

// 16 bytes from the system's secure random source as 32 lower-case hexadecimal characters. Throws
// PlatformError when the random source fails; a predictable token is never made.
std::string generateDirectToken();

// The usable IPv4 interfaces, ordered for display; loopback, link-local and benchmark addresses left out.
std::vector<DirectNetworkInterface> directNetworkInterfaces();
std::vector<DirectNetworkInterface> directNetworkInterfacesFrom(const std::vector<sys::InterfaceAddress>& list);

std::string directShareURL(std::string_view host, uint16_t port, std::string_view token);

// The host part of a Host header value ("[v6]:port", "host:port" or "host").
std::string hostFromHostHeader(std::string_view value);

// The local IPv4 address a Direct viewer should use to reach this machine, or none without interfaces.
std::optional<std::string> advertisedDirectHost(const std::optional<std::string>& hostHeader,
                                                const std::optional<std::string>& clientAddress);
std::optional<std::string> advertisedDirectHostFrom(const std::vector<DirectNetworkInterface>& interfaces,
                                                    const std::optional<std::string>& hostHeader,
                                                    const std::optional<std::string>& clientAddress);

// Strict reader of the "directNetwork" member: "enabled" a Boolean, "port" an exact integer 0 to 65535 (0
// means 7444), "token" a string; none when any of them fails.
std::optional<DirectNetworkConfig> directConfigFromDictionary(const nlohmann::json& member);
// The stored configuration, or the defaults for whatever is missing or unreadable. An enabled configuration
// whose port breaks the port rule (a hand-edited file) loads as disabled and sets `portRefused`.
DirectNetworkConfig loadDirectConfig(const std::filesystem::path& settingsFile, bool* portRefused = nullptr);

// The port rule of an enabled Direct listener: 1024 to 65535, not 7443 (Tailscale route) and not 17581 (the
// local API).
bool isAllowedDirectPort(int port);
inline constexpr const char* kDirectPortRefusal =
    "Direct port must be between 1024 and 65535 (excluding 7443 and 17581).";

}  // namespace mk
