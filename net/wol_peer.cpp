/*
 * Keeps a Wake-on-LAN record for each peer in the settings JSON and turns a wake query into the
 * LAN entries to use. mergeWolPeers writes records through dictionary(), and loadWOLPeerCache
 * reads them back through fromDictionary, which drops members it cannot use. resolveWakeTarget
 * picks one record from that cache, and lanTargetsForWake then narrows it to the entries the query
 * means. wakeablePeerDocument works from the same records, joined with the current nodes and this
 * machine's interfaces. The functions share no state, and mergeWolPeers changes only the JSON it
 * is given, so saving is up to the caller.
 */
#include "net/wol_peer.h"

#include "net/peer_http.h"
#include "sys/settings_store.h"
#include "sys/text.h"
#include "sys/text_checks.h"

namespace mk {

namespace {

// A missing member and one of the wrong type both read as empty, so a damaged field does not
// throw.
std::string stringOr(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Days since 1970-01-01 of a proleptic Gregorian date; a day beyond the month's end runs into the next.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year on which the month starts: March gives 0, April (153 + 2) / 5 =
  // 31, January (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day count from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the year becomes 1969, so era 4 and year 369 give 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + (static_cast<int64_t>(d) - 1);
}

// The caller must have checked that from + count lies within the text. On false, `out` may hold
// part of a number.
bool digits(std::string_view s, size_t from, size_t count, int& out) {
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<CachedPeerWOL> CachedPeerWOL::fromDictionary(std::string key, const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  CachedPeerWOL p;
  p.key = std::move(key);
  p.name = stringOr(o, "name");
  if (p.name.empty()) return std::nullopt;
  auto mac = normalizeMAC(stringOr(o, "mac"));
  if (!mac) return std::nullopt;
  p.mac = *mac;
  p.dns = stringOr(o, "dns");
  // Unlike the plain strings, an absent device type stays distinct from an empty one.
  if (auto it = o.find("deviceType"); it != o.end() && it->is_string()) p.deviceType = it->get<std::string>();
  p.ip = stringOr(o, "ip");
  p.broadcast = stringOr(o, "broadcast");
  p.subnet = stringOr(o, "subnet");
  // An entry that cannot be read is skipped and the others are kept in order.
  if (auto it = o.find("lan"); it != o.end() && it->is_array()) {
    for (const auto& e : *it)
      if (auto lan = lanInterfaceFromDictionary(e)) p.lan.push_back(std::move(*lan));
  }
  if (auto it = o.find("updatedAt"); it != o.end() && it->is_number()) p.updatedAt = it->get<double>();
  // The wake functions look for targets only in `lan`, so a record without usable entries gets one
  // built from its top-level fields, provided the address and the broadcast pass their checks.
  if (p.lan.empty() && parseStrictIPv4(p.ip) && isUsableBroadcastIPv4(p.broadcast))
    p.lan.push_back(LANInterface{"", p.mac, p.ip, p.broadcast, p.subnet});
  return p;
}

// The key is not written, because it is the member name under which the caller stores this object.
nlohmann::json CachedPeerWOL::dictionary() const {
  nlohmann::json lanList = nlohmann::json::array();
  for (const auto& l : lan) lanList.push_back(lanInterfaceDictionary(l));
  nlohmann::json o{{"name", name},           {"dns", dns},       {"mac", mac},         {"ip", ip},
                   {"broadcast", broadcast}, {"subnet", subnet}, {"lan", lanList},     {"updatedAt", updatedAt}};
  if (deviceType && !deviceType->empty()) o["deviceType"] = *deviceType;
  return o;
}

std::map<std::string, TSAccess::Node> indexNodesByID(const std::vector<TSAccess::Node>& nodes) {
  std::map<std::string, TSAccess::Node> index;
  for (const auto& n : nodes) index.emplace(n.id, n);  // ids are unique; the first one stays otherwise
  return index;
}

std::optional<nlohmann::json> wakeablePeerDocument(const CachedPeerWOL& peer,
                                                   const std::map<std::string, TSAccess::Node>& nodes,
                                                   const std::vector<LANInterface>& local) {
  auto node = nodes.find(peer.key);
  // A peer that is missing from the node list counts as not online and can still be offered.
  if (node != nodes.end() && node->second.online) return std::nullopt;
  const LANInterface* match = nullptr;
  // The first of the peer's entries that shares a LAN with any local interface wins, so the order
  // of `lan` matters.
  for (const auto& x : peer.lan) {
    for (const auto& y : local) {
      if (sameLAN(x.subnet, x.ip, y.ip, y.subnet)) {
        match = &x;
        break;
      }
    }
    if (match) break;
  }
  if (!match) return std::nullopt;
  // The addresses come from the matching entry, not from the record's top level: a peer with
  // several interfaces must be woken on the one this machine can reach.
  nlohmann::json doc{{"id", peer.key},
                     {"name", peer.name},
                     {"mac", match->mac},
                     {"broadcast", match->broadcast},
                     {"subnet", match->subnet}};
  if (peer.deviceType && !peer.deviceType->empty()) doc["deviceType"] = *peer.deviceType;
  // The time is passed on as its original text; parsing only decides whether it is included.
  if (node != nodes.end() && node->second.lastSeen && parseISO8601Timestamp(*node->second.lastSeen))
    doc["lastSeen"] = *node->second.lastSeen;
  return doc;
}

std::optional<std::chrono::system_clock::time_point> parseISO8601Timestamp(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  // Nineteen characters of date and time plus a one-letter zone is the shortest form. This check
  // keeps the fixed positions read below, up to s[19], within the text.
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) ||
      !digits(s, 14, 2, minute) || !digits(s, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds.
  if (year < 2000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  size_t zone = 19;
  // The fraction is skipped, not added, so the result has whole seconds. A zone must still follow
  // it.
  if (s[19] == '.') {
    zone = 20;
    while (zone < s.size() && s[zone] >= '0' && s[zone] <= '9') ++zone;
    if (zone >= s.size()) return std::nullopt;
  }
  int64_t offset = 0;
  char z = s[zone];
  if (z == 'Z' || z == 'z') {
    if (zone + 1 != s.size()) return std::nullopt;
  } else if (z == '+' || z == '-') {
    // The length is compared first, so that s[zone + 3] is read only when a full +hh:mm is there.
    if (s.size() != zone + 6 || s[zone + 3] != ':') return std::nullopt;
    int hh, mm;
    if (!digits(s, zone + 1, 2, hh) || !digits(s, zone + 4, 2, mm)) return std::nullopt;
    offset = (z == '-' ? -1 : 1) * (int64_t{hh} * 3600 + int64_t{mm} * 60);
  } else {
    return std::nullopt;
  }
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  if (secs < 1) return std::nullopt;
  // The offset is the zone's lead over UTC, hence subtracted: 12:00:00+02:00 has offset 7200 and
  // gives 10:00 UTC.
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs - offset));
}

}  // namespace mk

namespace mk {

std::map<std::string, CachedPeerWOL> loadWOLPeerCache(const std::filesystem::path& settingsFile) {
  std::map<std::string, CachedPeerWOL> out;
  nlohmann::json settings = readSettings(settingsFile);
  auto it = settings.find("wolPeers");
  if (it == settings.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    if (!value.is_object()) continue;
    // A member that cannot be used is left out alone. The map key and the record's own key are the
    // same string.
    if (auto rec = CachedPeerWOL::fromDictionary(key, value)) out.emplace(key, std::move(*rec));
  }
  return out;
}

}  // namespace mk

namespace mk {

namespace {

// Changes ASCII letters only, independent of the locale; the bytes of other UTF-8 characters stay
// as they are.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty labels are skipped: "..box.lan" moves start to 1, then 2, and gives "box". Text of dots
// alone gives an empty string.
std::string firstLabel(const std::string& dns) {
  size_t start = 0;
  while (start <= dns.size()) {
    size_t dot = dns.find('.', start);
    if (dot == std::string::npos) dot = dns.size();
    if (dot > start) return dns.substr(start, dot - start);
    start = dot + 1;
  }
  return {};
}

}  // namespace

// `settings` must be an object or null; the assignment at the end throws for other JSON types.
void mergeWolPeers(nlohmann::json& settings, const std::vector<DesktopPeer>& peers, double now) {
  nlohmann::json cache = nlohmann::json::object();
  if (auto it = settings.find("wolPeers"); it != settings.end() && it->is_object()) cache = *it;
  for (const auto& p : peers) {
    // A peer that reports no LAN entries now keeps its earlier record, so it can still be woken
    // from that.
    if (p.lan.empty()) continue;
    CachedPeerWOL rec;
    rec.key = p.id;
    rec.name = p.name;
    if (p.url)
      if (auto host = urlHost(*p.url)) rec.dns = *host;
    rec.deviceType = p.deviceType;
    // The top-level fields mirror the first LAN entry; fromDictionary falls back on them when the
    // list yields nothing.
    rec.mac = p.lan.front().mac;
    rec.ip = p.lan.front().ip;
    rec.broadcast = p.lan.front().broadcast;
    rec.subnet = p.lan.front().subnet;
    rec.lan = p.lan;
    rec.updatedAt = now;
    cache[p.id] = rec.dictionary();
  }
  settings["wolPeers"] = std::move(cache);
}

std::optional<CachedPeerWOL> resolveWakeTargetIn(std::string_view rawQuery,
                                                 const std::map<std::string, CachedPeerWOL>& cache) {
  std::string_view query = trim(rawQuery, kWhitespace);
  // Every name contains the empty string, so without this the last pass would return the first
  // record for a blank query.
  if (query.empty()) return std::nullopt;
  // Text that reads as a MAC address is not tried as a name, even when no record has it.
  if (auto mac = normalizeMAC(query)) {
    for (const auto& [key, rec] : cache) {
      if (rec.mac == *mac) return rec;
      for (const auto& l : rec.lan)
        if (l.mac == *mac) return rec;
    }
    return std::nullopt;
  }
  const std::string q = lowered(query);
  using Test = bool (*)(const CachedPeerWOL&, const std::string&);
  const Test passes[] = {
      [](const CachedPeerWOL& r, const std::string& q) { return lowered(r.key) == q; },
      [](const CachedPeerWOL& r, const std::string& q) { return lowered(r.name) == q; },
      [](const CachedPeerWOL& r, const std::string& q) { return lowered(r.dns) == q; },
      [](const CachedPeerWOL& r, const std::string& q) { return lowered(firstLabel(r.dns)) == q; },
      [](const CachedPeerWOL& r, const std::string& q) {
        return lowered(r.name).find(q) != std::string::npos || lowered(r.dns).find(q) != std::string::npos;
      },
  };
  // The passes form the outer loop so that an exact match in a later record beats a partial one in
  // an earlier record. With "nas-old" stored before "nas", the query "nas" finds the second in the
  // name pass. Within a pass the lowest key wins.
  for (Test pass : passes)
    for (const auto& [key, rec] : cache)
      if (pass(rec, q)) return rec;
  return std::nullopt;
}

std::optional<CachedPeerWOL> resolveWakeTarget(std::string_view query, const std::filesystem::path& settingsFile) {
  // Spares reading the settings file for a blank query.
  if (trim(query, kWhitespace).empty()) return std::nullopt;
  return resolveWakeTargetIn(query, loadWOLPeerCache(settingsFile));
}

std::vector<LANInterface> lanTargetsForWake(std::string_view query, const std::optional<CachedPeerWOL>& record) {
  if (!record) return {};
  // Trimmed the same way as in resolveWakeTargetIn, so both agree on whether the query is a MAC
  // address. The result is empty when only the record's top-level MAC matched.
  if (auto mac = normalizeMAC(trim(query, kWhitespace))) {
    for (const auto& l : record->lan)
      if (l.mac == *mac) return {l};
    return {};
  }
  return record->lan;
}

}  // namespace mk
