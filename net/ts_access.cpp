#include "net/ts_access.h"

namespace mk {

std::optional<std::string> TSAccess::Node::remoteURL() const {
  std::string_view name = dnsName;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return "https://" + std::string(name) + ":7443";
}

}  // namespace mk
