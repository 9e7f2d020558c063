#include "http/direct_admission.h"

#include "sys/text.h"
#include "sys/text_checks.h"

namespace mk {

void DirectAdmission::configure(DirectNetworkConfig config) {
  config_ = std::move(config);
  failures_.clear();
}

void DirectAdmission::prune(std::deque<uint64_t>& failures, uint64_t now) const {
  const auto window = static_cast<uint64_t>(std::chrono::duration_cast<Nanos>(kFailureWindow).count());
  while (!failures.empty() && now - failures.front() >= window) failures.pop_front();
}

bool DirectAdmission::isRateLimited(const std::string& client) {
  auto it = failures_.find(client);
  if (it == failures_.end()) return false;
  prune(it->second, clock_.nowNs());
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() >= kFailureLimit;
}

DirectAdmission::Verdict DirectAdmission::checkToken(const std::string& client, std::string_view presented) {
  if (isRateLimited(client)) return Verdict::rateLimited;
  // Switched off or without a token nothing matches, and there is nothing to guess against either.
  if (!isOpen()) return Verdict::refused;
  if (constantTimeEquals(presented, config_.token)) {
    failures_.erase(client);
    return Verdict::admitted;
  }
  const uint64_t now = clock_.nowNs();
  auto& list = failures_[client];
  prune(list, now);
  list.push_back(now);
  return Verdict::refused;
}

bool DirectAdmission::cookieAccepted(const std::string* cookieHeader) const {
  if (config_.token.empty() || !cookieHeader) return false;
  const std::string_view header = *cookieHeader;
  size_t start = 0;
  while (start <= header.size()) {
    size_t semi = header.find(';', start);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view piece = trim(header.substr(start, semi - start), " \t");
    start = semi + 1;
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) != "mk_direct") continue;
    return constantTimeEquals(piece.substr(eq + 1), config_.token);
  }
  return false;
}

std::string DirectAdmission::cookieFor(const std::string& token) {
  return "mk_direct=" + token + "; HttpOnly; SameSite=Lax; Path=/";
}

}  // namespace mk
