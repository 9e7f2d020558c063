#pragma once
// The Direct Network configuration as stored under the settings key "directNetwork".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace mk {

struct DirectNetworkConfig {
  bool enabled = false;
  uint16_t port = 7444;
  std::string token;  // empty until first needed

  bool operator==(const DirectNetworkConfig&) const = default;
};

// {"enabled": Bool, "port": integer, "token": text}
inline nlohmann::json directConfigDictionary(const DirectNetworkConfig& config) {
  return nlohmann::json{{"enabled", config.enabled}, {"port", config.port}, {"token", config.token}};
}

}  // namespace mk
