/*
 * Reduces a browser's SDP offer to the fixed-size SdpOffer record by walking the text twice. The
 * first walk records the m-sections and the BUNDLE group, from which one video, one audio and one
 * data section are picked. The second walk fills in credentials, candidates and codec attributes,
 * keeping per-payload-type details in a stack table because SDP may give them in varying order.
 * Codec, retransmission and audio choices are made from that table once the walk has ended. Both
 * walks must accept the same m-lines, since section indexes from the first decide where attributes
 * go in the second.
 */
#include "rtc/sdp_offer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace mk::rtc {

namespace {

using sv = std::string_view;

constexpr size_t kMaxLine = 1023;
// Clamping to 2^40 - 1 after each digit keeps the next v * 10 + 9 well inside 64 bits, so a long
// digit string cannot wrap round into a valid range.
constexpr uint64_t kSaturated = 0xFFFFFFFFFFull;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(sv a, sv b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

template <size_t N>
void copyCut(char (&dst)[N], sv src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

sv trimLeft(sv s, sv chars) {
  while (!s.empty() && chars.find(s.front()) != sv::npos) s.remove_prefix(1);
  return s;
}
sv trimRight(sv s, sv chars) {
  while (!s.empty() && chars.find(s.back()) != sv::npos) s.remove_suffix(1);
  return s;
}

// Whitespace-separated tokens, as scanf's %s reads them.
struct Tokens {
  sv rest;
  bool next(sv* tok) {
    rest = trimLeft(rest, " \t");
    if (rest.empty()) return false;
    size_t n = 0;
    while (n < rest.size() && !isBlank(rest[n])) ++n;
    *tok = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

// A plain decimal number (digits only), saturated far above any range it is checked against.
bool parseDecimal(sv s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kSaturated) v = kSaturated;
  }
  *out = v;
  return true;
}

// Leading digits of `s` (like scanf's %u on a token that goes on with other characters).
bool parseLeadingDecimal(sv s, uint64_t* out, sv* rest) {
  // With "96/x" the value is 96 and rest becomes "/x"; a string without a leading digit fails and
  // leaves both outputs alone.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  parseDecimal(s.substr(0, n), out);
  if (rest) *rest = s.substr(n);
  return true;
}

// inet_pton needs a terminated string and the view is a slice of the offer, hence the local copy;
// 64 characters or more are refused before copying.
bool isIpAddress(sv text) {
  char buf[64];
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, buf, &a4) == 1 || inet_pton(AF_INET6, buf, &a6) == 1;
}

int directionOf(sv line) {
  if (line == "a=sendrecv") return kDirSendrecv;
  if (line == "a=recvonly") return kDirRecvonly;
  if (line == "a=sendonly") return kDirSendonly;
  if (line == "a=inactive") return kDirInactive;
  return -1;
}

// Calls fn(line) for every line: split at LF, trailing blanks and CR/LF removed, cut to 1023 characters.
template <typename Fn>
void forEachLine(const char* text, Fn&& fn) {
  const char* p = text;
  for (;;) {
    const char* nl = std::strchr(p, '\n');
    size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
    sv line = trimRight(sv(p, n), " \t\r\n");
    if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
    fn(line);
    if (!nl) break;
    p = nl + 1;
  }
}

// "m=%15s %u %31s %31s"
bool readMediaLine(sv line, MediaSection* s) {
  Tokens t{line.substr(2)};
  sv media, port, proto, fmt;
  if (!t.next(&media) || !t.next(&port) || !t.next(&proto) || !t.next(&fmt)) return false;
  uint64_t p = 0;
  if (!parseDecimal(port, &p)) return false;
  // Cleared only after the whole line has parsed: a rejected line leaves the caller's slot
  // untouched, and an accepted one starts with no mid, no bundle_only and direction sendrecv.
  std::memset(s, 0, sizeof *s);
  copyCut(s->media, media);
  copyCut(s->protocol, proto);
  copyCut(s->format, fmt);
  s->port = static_cast<uint16_t>(p > 65535 ? 65535 : p);
  return true;
}

// What rtpmap, fmtp and rtcp-fb lines say about one video payload type, gathered in whatever order
// they come.
struct PayloadEntry {
  bool h264, hevc, rtx;
  bool hasApt;
  uint8_t apt;
  int packetizationMode;  // -1 when absent
  int profileId;          // -1 when absent
  int levelId;            // 0 when absent
  int maxRecvLevelId;
  char profileLevelId[16];
  char fmtp[128];
  bool nack, nackPli, ccmFir, transportCc;
};

struct Scratch {
  PayloadEntry pt[128];
  PayloadEntry wildcard;
  // Kept for each payload type because the fmtp line may come before the rtpmap line that names
  // Opus.
  char opusFmtp[128][128];
};

// level-id and max-recv-level-id: a plain decimal 1..255 with nothing but trailing white space.
int smallLevel(sv value) {
  // An invalid value returns 0, the same as absent, so hevcScore falls back from a bad
  // max-recv-level-id to level-id.
  value = trimRight(value, " \t\r\n");
  uint64_t v = 0;
  if (!parseDecimal(value, &v) || v < 1 || v > 255) return 0;
  return static_cast<int>(v);
}

// Walks the semicolon-separated parameters. The string is also stored, cut to 127 characters,
// while parsing goes on with the uncut view; a repeated key overwrites the earlier value.
void readVideoFmtp(PayloadEntry& e, sv params) {
  copyCut(e.fmtp, params);
  while (!params.empty()) {
    params = trimLeft(params, " ;");
    size_t end = params.find(';');
    sv item = params.substr(0, end);
    // The remainder still starts with its semicolon, which the trimLeft of the next round removes
    // together with blanks and empty items.
    params = end == sv::npos ? sv() : params.substr(end);
    size_t eq = item.find('=');
    if (eq == sv::npos || eq + 1 >= item.size()) continue;
    sv key = item.substr(0, eq + 1);
    sv value = item.substr(eq + 1);
    uint64_t v = 0;
    if (iequals(key, "packetization-mode=")) {
      if (parseLeadingDecimal(value, &v, nullptr)) e.packetizationMode = v > 1000 ? 1000 : static_cast<int>(v);
    } else if (iequals(key, "profile-level-id=")) {
      value = trimRight(value, " \t");
      char buf[16];
      copyCut(buf, value);
      for (char* c = buf; *c; ++c) *c = lower(*c);
      std::memcpy(e.profileLevelId, buf, sizeof buf);
    } else if (iequals(key, "apt=")) {
      if (parseLeadingDecimal(value, &v, nullptr) && v <= 127) {
        e.hasApt = true;
        e.apt = static_cast<uint8_t>(v);
      }
    } else if (iequals(key, "profile-id=")) {
      if (parseLeadingDecimal(value, &v, nullptr)) e.profileId = v > 1000 ? 1000 : static_cast<int>(v);
    } else if (iequals(key, "level-id=")) {
      e.levelId = smallLevel(value);
    } else if (iequals(key, "max-recv-level-id=")) {
      e.maxRecvLevelId = smallLevel(value);
    }
  }
}

// "a=<key>:<pt> <rest>": the payload type (at most 127) and what follows the blank.
bool payloadTypeAndRest(sv value, int* pt, sv* rest, bool allowWildcard) {
  size_t blank = 0;
  while (blank < value.size() && !isBlank(value[blank])) ++blank;
  if (blank >= value.size()) return false;
  sv ptText = value.substr(0, blank);
  *rest = value.substr(blank + 1);
  if (allowWildcard && ptText == "*") {
    *pt = -1;
    return true;
  }
  uint64_t v = 0;
  if (!parseDecimal(ptText, &v) || v > 127) return false;
  *pt = static_cast<int>(v);
  return true;
}

// Ranks by profile first and then adds the level byte: "42e01f" gives 1200 + 31 = 1231 and
// "640c1f" 1500 + 31 = 1531. An entry without profile-level-id stays at 1000, below those that
// name one.
int h264Score(const PayloadEntry& e) {
  sv pli(e.profileLevelId);
  int score = 1000;
  if (!pli.empty()) {
    sv head = pli.substr(0, 4);
    if (iequals(head, "6400") || iequals(head, "640c")) score = 1500;
    else if (iequals(head, "4d00") || iequals(head, "4d40")) score = 1300;
    else if (iequals(head, "42e0")) score = 1200;
    else score = 1100;
  }
  if (pli.size() == 6) {
    auto hex = [](char c) -> int {
      c = lower(c);
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = hex(pli[4]), lo = hex(pli[5]);
    if (hi >= 0 && lo >= 0) score += hi * 16 + lo;
  }
  return score;
}

// Profile 1 starts at 600, an absent or zero profile-id at 300 and the rest at 100. Levels reach
// 255 at most, so profile 1 beats the others: 600 + 0 against 300 + 255 = 555. A max-recv-level-id
// replaces level-id even when it is lower.
int hevcScore(const PayloadEntry& e) {
  int level = e.maxRecvLevelId > 0 ? e.maxRecvLevelId : e.levelId;
  int profile = e.profileId == 1 ? 600 : (e.profileId <= 0 ? 300 : 100);
  return profile + level;
}

}  // namespace

int parseSdpOffer(const char* text, const char* preferred, SdpOffer* out) {
  if (!text || !out) return -1;
  std::memset(out, 0, sizeof *out);
  // 0 is a valid section index, so absence needs -1 after the zero fill.
  out->video_index = out->audio_index = out->data_index = -1;

  // First pass: sections, mids, directions, the BUNDLE group.
  {
    int current = -1;
    bool inSections = false;
    uint8_t sessionDirection = kDirSendrecv;
    forEachLine(text, [&](sv line) {
      if (line.starts_with("m=")) {
        inSections = true;
        // Stays -1 for an m-line that is malformed or beyond the eighth section, so the attribute
        // lines after it are dropped and not credited to the section before.
        current = -1;
        if (out->section_count < kOfferMaxSections &&
            readMediaLine(line, &out->sections[out->section_count])) {
          current = out->section_count++;
          // The session-level direction is the default and a line in the section itself overrides
          // it; session lines precede the first m-line, so the value is final here.
          out->sections[current].direction = sessionDirection;
        }
        return;
      }
      if (!inSections) {
        if (line.starts_with("a=group:BUNDLE ")) {
          Tokens t{line.substr(15)};
          sv mid;
          while (out->bundle_count < kOfferMaxBundle && t.next(&mid)) copyCut(out->bundle[out->bundle_count++], mid);
        } else if (int d = directionOf(line); d >= 0) {
          sessionDirection = static_cast<uint8_t>(d);
        }
        return;
      }
      if (current < 0) return;
      MediaSection& s = out->sections[current];
      if (line.starts_with("a=mid:")) copyCut(s.mid, line.substr(6));
      else if (line == "a=bundle-only") s.bundle_only = 1;
      else if (int d = directionOf(line); d >= 0) s.direction = static_cast<uint8_t>(d);
    });
  }

  // Section choice.
  for (int i = 0; i < out->section_count; ++i) {
    const MediaSection& s = out->sections[i];
    // Port 0 marks a rejected section, except for a bundle-only one whose mid is in the BUNDLE
    // group: it shares another section's transport and is still on offer.
    bool counts = s.port != 0;
    if (!counts && s.bundle_only && s.mid[0]) {
      for (int b = 0; b < out->bundle_count; ++b)
        if (std::strcmp(out->bundle[b], s.mid) == 0) counts = true;
    }
    if (!counts) continue;
    if (out->video_index < 0 && std::strcmp(s.media, "video") == 0) {
      out->video_index = i;
      out->video_present = 1;
    } else if (out->audio_index < 0 && std::strcmp(s.media, "audio") == 0) {
      out->audio_index = i;
    } else if (out->data_index < 0 && std::strcmp(s.media, "application") == 0 &&
               iequals(s.protocol, "UDP/DTLS/SCTP") && iequals(s.format, "webrtc-datachannel")) {
      out->data_index = i;
      out->data_present = 1;
      out->sctp_port = 5000;
      out->max_message_size = 65536;
    }
  }
  if (out->video_index >= 0) copyCut(out->video_mid, out->sections[out->video_index].mid);
  if (out->audio_index >= 0) copyCut(out->audio_mid, out->sections[out->audio_index].mid);
  if (out->data_index >= 0) copyCut(out->data_mid, out->sections[out->data_index].mid);

  // Second pass: attributes.
  Scratch scratch;  // about 40 KiB on the stack: nothing is allocated
  std::memset(&scratch, 0, sizeof scratch);
  // -1 keeps an absent parameter apart from an explicit 0.
  for (auto& e : scratch.pt) e.packetizationMode = e.profileId = -1;
  bool unusable = false;
  bool ufragFromVideo = false, pwdFromVideo = false, fingerprintFromVideo = false;
  {
    int current = -2;  // -2 session level, -1 an ignored section
    int recorded = 0;
    forEachLine(text, [&](sv line) {
      if (line.starts_with("m=")) {
        MediaSection probe;
        // recorded goes up for the same m-lines that the first pass stored, so current is again an
        // index into out->sections. probe only serves to repeat that validity test.
        if (recorded < out->section_count && readMediaLine(line, &probe)) current = recorded++;
        else current = -1;
        return;
      }
      // Without the current >= 0 test an ignored section (-1) would match a chosen index that is
      // absent (-1).
      const bool inVideo = current >= 0 && current == out->video_index;
      const bool inAudio = current >= 0 && current == out->audio_index;
      const bool inData = current >= 0 && current == out->data_index;

      // Takes the first value found anywhere, then lets the first one in the video section replace
      // it: session "a" followed by video "b" ends as "b", and a later audio value changes
      // nothing. A value over 256 characters marks the offer unusable, because a cut credential
      // would no longer match the peer's.
      auto credential = [&](sv value, char* dst, size_t cap, bool& fromVideo) {
        if (value.size() > 256) {
          unusable = true;
          return;
        }
        if (!dst[0] || (inVideo && !fromVideo)) {
          size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
          std::memcpy(dst, value.data(), n);
          dst[n] = 0;
          if (inVideo) fromVideo = true;
        }
      };

      if (line.starts_with("a=ice-ufrag:")) {
        credential(line.substr(12), out->ice_ufrag, sizeof out->ice_ufrag, ufragFromVideo);
      } else if (line.starts_with("a=ice-pwd:")) {
        credential(line.substr(10), out->ice_pwd, sizeof out->ice_pwd, pwdFromVideo);
      } else if (line.starts_with("a=fingerprint:sha-256 ") || line.starts_with("a=fingerprint:SHA-256 ")) {
        sv value = line.substr(22);
        if (!out->fingerprint[0] || (inVideo && !fingerprintFromVideo)) {
          copyCut(out->fingerprint, value);
          for (char* c = out->fingerprint; *c; ++c) *c = upper(*c);
          if (inVideo) fingerprintFromVideo = true;
        }
      } else if (line.starts_with("a=setup:")) {
        // The session value is a default that the video section's line overwrites by coming later;
        // setup lines of other sections have no say.
        if (current == -2 || inVideo) {
          sv value = line.substr(8);
          out->setup = iequals(value, "active") ? kSetupActive
                       : iequals(value, "passive") ? kSetupPassive
                                                   : kSetupActpass;
        }
      } else if (line.starts_with("a=candidate:")) {
        if (out->candidate_count >= kOfferMaxCandidates) return;
        Tokens t{line.substr(12)};
        sv f[8];
        // A candidate line needs eight tokens: foundation, component, transport, priority,
        // address, port, "typ" and the type. The last two only have to exist.
        for (auto& tok : f)
          if (!t.next(&tok)) return;
        uint64_t component = 0, priority = 0, port = 0;
        if (f[0].size() > 63 || !parseDecimal(f[1], &component) || component != 1) return;
        if (f[2].size() > 15 || !iequals(f[2], "udp")) return;
        if (!parseDecimal(f[3], &priority)) return;
        if (f[4].size() > 63 || !isIpAddress(f[4])) return;  // mDNS names and garbage are skipped
        if (!parseDecimal(f[5], &port) || port < 1 || port > 65535) return;
        // Bundled sections may repeat the same candidate; address and port decide, so a different
        // priority does not make it new.
        for (int i = 0; i < out->candidate_count; ++i)
          if (out->candidates[i].port == port && sv(out->candidates[i].address) == f[4]) return;
        OfferCandidate& c = out->candidates[out->candidate_count++];
        copyCut(c.address, f[4]);
        c.port = static_cast<uint16_t>(port);
      } else if (inVideo) {
        if (line == "a=rtcp-mux") {
          out->rtcp_mux = 1;
        } else if (line.starts_with("a=extmap:")) {
          Tokens t{line.substr(9)};
          sv idText, uri;
          if (!t.next(&idText) || !t.next(&uri)) return;
          uint64_t id = 0;
          sv rest;
          // The id may carry a direction, as in "3/recvonly"; any other trailing character drops
          // the line.
          if (!parseLeadingDecimal(idText, &id, &rest) || (!rest.empty() && rest[0] != '/')) return;
          // 1 to 14 are the ids that the one-byte RTP header extension form can carry; 0 stays
          // free to mean absent.
          if (id < 1 || id > 14 || uri.size() > 127) return;
          if (uri == kPlayoutDelayUri) out->playout_delay_id = static_cast<uint8_t>(id);
          else if (uri == kTransportWideCcUri) out->twcc_id = static_cast<uint8_t>(id);
        } else if (line.starts_with("a=rtpmap:")) {
          Tokens t{line.substr(9)};
          sv ptText, enc;
          uint64_t pt = 0;
          if (!t.next(&ptText) || !t.next(&enc) || !parseDecimal(ptText, &pt) || pt > 127) return;
          PayloadEntry& e = scratch.pt[pt];
          if (iequals(enc, "H264/90000")) e.h264 = true;
          else if (iequals(enc, "H265/90000") || iequals(enc, "HEVC/90000")) e.hevc = true;
          else if (iequals(enc, "rtx/90000")) e.rtx = true;
        } else if (line.starts_with("a=fmtp:")) {
          int pt = 0;
          sv params;
          if (!payloadTypeAndRest(line.substr(7), &pt, &params, false)) return;
          readVideoFmtp(scratch.pt[pt], params);
        } else if (line.starts_with("a=rtcp-fb:")) {
          int pt = 0;
          sv type;
          if (!payloadTypeAndRest(line.substr(10), &pt, &type, true)) return;
          type = trimLeft(type, " \t");
          PayloadEntry& e = pt < 0 ? scratch.wildcard : scratch.pt[pt];
          if (iequals(type, "nack")) e.nack = true;
          else if (iequals(type, "nack pli")) e.nackPli = true;
          else if (iequals(type, "ccm fir")) e.ccmFir = true;
          else if (iequals(type, "transport-cc")) e.transportCc = true;
        }
      } else if (inAudio) {
        if (line.starts_with("a=rtpmap:")) {
          Tokens t{line.substr(9)};
          sv ptText, enc;
          uint64_t pt = 0;
          if (!t.next(&ptText) || !t.next(&enc) || !parseDecimal(ptText, &pt) || pt > 127) return;
          // The first Opus entry wins. Payload type 0 is left out since opus_payload_type uses 0
          // for none.
          if (!out->opus_payload_type && pt != 0 && iequals(enc, "opus/48000/2"))
            out->opus_payload_type = static_cast<uint8_t>(pt);
        } else if (line.starts_with("a=fmtp:")) {
          int pt = 0;
          sv params;
          if (!payloadTypeAndRest(line.substr(7), &pt, &params, false)) return;
          copyCut(scratch.opusFmtp[pt], params);
        }
      } else if (inData) {
        uint64_t v = 0;
        if (line.starts_with("a=sctp-port:")) {
          if (parseDecimal(line.substr(12), &v) && v >= 1 && v <= 65535) out->sctp_port = static_cast<uint16_t>(v);
        } else if (line.starts_with("a=max-message-size:")) {
          // Zero, which means no limit in SDP, and anything above 262144 become 262144; 100000
          // stays as it is, and a value that is not a number leaves the default.
          if (parseDecimal(line.substr(19), &v))
            out->max_message_size = (v >= 1 && v <= 262144) ? static_cast<uint32_t>(v) : 262144;
        }
      }
    });
  }

  // Defaults for chosen sections without a mid.
  if (out->video_index >= 0 && !out->video_mid[0]) copyCut(out->video_mid, "0");
  if (out->audio_index >= 0 && !out->audio_mid[0]) copyCut(out->audio_mid, "1");
  if (out->data_index >= 0 && !out->data_mid[0]) copyCut(out->data_mid, "2");

  // Tested only now because credentials may sit at session level or in any section. Missing audio
  // or data is no error.
  if (unusable || !out->video_present || !out->ice_ufrag[0] || !out->ice_pwd[0] || !out->fingerprint[0]) return -2;

  // Codec choice.
  int bestH264 = -1, bestH264Score = -1, bestHevc = -1, bestHevcScore = -1;
  for (int pt = 0; pt < 128; ++pt) {
    const PayloadEntry& e = scratch.pt[pt];
    // An H.264 entry without packetization-mode=1 is no candidate, an absent mode included, as
    // that stays -1.
    if (e.h264 && e.packetizationMode == 1) {
      int s = h264Score(e);
      // The strict comparison lets the lowest payload type win a tie.
      if (s > bestH264Score) bestH264 = pt, bestH264Score = s;
    }
    if (e.hevc) {
      int s = hevcScore(e);
      if (s > bestHevcScore) bestHevc = pt, bestHevcScore = s;
    }
  }
  bool wantHevc = preferred && (iequals(preferred, "H265") || iequals(preferred, "HEVC"));
  int chosen = -1;
  bool hevc = false;
  // HEVC is tried first only on request; null or any other name prefers H.264. Either way the
  // other codec is the fallback, so an unmet preference alone does not fail the offer.
  if (wantHevc) {
    if (bestHevc >= 0) chosen = bestHevc, hevc = true;
    else chosen = bestH264;
  } else {
    if (bestH264 >= 0) chosen = bestH264;
    else if (bestHevc >= 0) chosen = bestHevc, hevc = true;
  }
  if (chosen < 0) return -2;

  const PayloadEntry& c = scratch.pt[chosen];
  out->video_hevc = hevc ? 1 : 0;
  out->video_payload_type = static_cast<uint8_t>(chosen);
  out->fb_nack = c.nack || scratch.wildcard.nack;
  out->fb_nack_pli = c.nackPli || scratch.wildcard.nackPli;
  out->fb_ccm_fir = c.ccmFir || scratch.wildcard.ccmFir;
  out->fb_transport_cc = c.transportCc || scratch.wildcard.transportCc;
  copyCut(out->video_fmtp, c.fmtp);
  if (!hevc) {
    out->h264_payload_type = static_cast<uint8_t>(chosen);
    out->packetization_mode = c.packetizationMode;
    // An entry without profile-level-id is recorded as constrained baseline, level 3.1.
    copyCut(out->profile_level_id, c.profileLevelId[0] ? sv(c.profileLevelId) : sv("42e01f"));
  }
  for (int pt = 0; pt < 128; ++pt) {
    // The rtx entry belongs to the codec its apt names; with several matches the lowest number is
    // taken, and with none the field stays 0.
    if (scratch.pt[pt].rtx && scratch.pt[pt].hasApt && scratch.pt[pt].apt == chosen) {
      out->rtx_payload_type = static_cast<uint8_t>(pt);
      break;
    }
  }

  // Audio usability.
  if (out->audio_index >= 0 && out->opus_payload_type) {
    uint8_t dir = out->sections[out->audio_index].direction;
    // The direction is the browser's view: it must be willing to receive, as the host only sends.
    if (dir == kDirSendrecv || dir == kDirRecvonly) {
      out->audio_usable = 1;
      copyCut(out->opus_fmtp, scratch.opusFmtp[out->opus_payload_type]);
      sv params(out->opus_fmtp);
      while (!params.empty()) {
        size_t end = params.find(';');
        sv item = trimRight(trimLeft(params.substr(0, end), " \t"), " \t");
        params = end == sv::npos ? sv() : params.substr(end + 1);
        if (iequals(item, "stereo=1") || iequals(item, "sprop-stereo=1")) out->audio_stereo = 1;
      }
    }
  }
  return 0;
}

}  // namespace mk::rtc
