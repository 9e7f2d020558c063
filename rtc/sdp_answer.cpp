/*
 * Builds the SDP answer to a parsed WebRTC offer, as CRLF-terminated text in the caller's buffer.
 * It first settles which sections to accept, then derives the BUNDLE list from that, then walks
 * the offer's sections in order and writes one m-section for each, accepted or rejected. Two
 * lambdas write the transport lines and the candidates that accepted sections have in common.
 * Output goes through one bounded writer whose failure is sticky, so overflow is checked once, at
 * the end.
 */
#include "rtc/sdp_answer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace mk::rtc {

namespace {

// Appends formatted text and fails rather than truncating.
class Writer {
 public:
  Writer(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = 0; }
  // Once a line has failed, later ones are skipped. Otherwise a shorter line could still fit after
  // the missing one and leave a hole in the middle of the answer.
  __attribute__((format(printf, 2, 3))) void line(const char* fmt, ...) {
    if (failed_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    // The 2 is for CR and LF, and >= keeps a byte for the terminator: with 10 bytes left, a text
    // of 7 fits (7 + 2 + 1) and one of 8 fails.
    if (n < 0 || static_cast<size_t>(n) + 2 >= cap_ - len_) {
      fail();
      return;
    }
    len_ += static_cast<size_t>(n);
    buf_[len_++] = '\r';
    buf_[len_++] = '\n';
    buf_[len_] = 0;
  }
  bool failed() const { return failed_; }

 private:
  void fail() {
    failed_ = true;
    // vsnprintf may have left part of the line here; cutting back to len_ keeps only whole lines
    // in the buffer.
    buf_[len_] = 0;
  }
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool failed_ = false;
};

// Anything that does not parse as IPv6, null included, gives false, so the caller labels it IP4.
bool isIpv6(const char* text) {
  in6_addr a;
  return text && inet_pton(AF_INET6, text, &a) == 1;
}

const char* nonEmpty(const char* s, const char* fallback) { return s && s[0] ? s : fallback; }

// The offer's HEVC parameters, item by item, with sprop-max-don-diff forced to 0.
void rebuildHevcFmtp(const char* in, char* out, size_t cap) {
  // Splits on semicolons, trims blanks and drops empty items: "a=1; sprop-max-don-diff=2;" becomes
  // "a=1;sprop-max-don-diff=0". The parameter is only rewritten where the offer has it, not added.
  // Output stops at cap - 1 characters and stays terminated.
  std::string_view rest(in);
  size_t len = 0;
  out[0] = 0;
  auto append = [&](std::string_view s) {
    for (char c : s)
      if (len + 1 < cap) out[len++] = c;
    out[len] = 0;
  };
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t' || item.front() == ';')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    constexpr std::string_view kDon = "sprop-max-don-diff=";
    // The size check comes first because a string_view has no terminator of its own, so the
    // comparison must not run past the item.
    bool isDon = item.size() >= kDon.size() && strncasecmp(item.data(), kDon.data(), kDon.size()) == 0;
    if (!first) append(";");
    append(isDon ? std::string_view("sprop-max-don-diff=0") : item);
    first = false;
  }
}

}  // namespace

int writeSdpAnswer(const AnswerParams* p, char* buffer, size_t capacity) {
  if (!buffer || capacity < 256 || !p || !p->offer || !p->ice_ufrag || !p->ice_pwd || !p->host_addresses ||
      p->host_address_count == 0 || !p->host_addresses[0])
    return -1;
  const SdpOffer& o = *p->offer;
  if (o.video_index < 0 || o.video_index >= o.section_count) return -1;

  // Port 0 in an m-line means a rejected section, so an unset port needs a nonzero placeholder.
  const unsigned port = p->port ? p->port : 9;
  const char* address = p->host_addresses[0];
  // The first address alone decides the family for the c= and a=rtcp lines; the other addresses
  // appear only as candidates.
  const char* family = isIpv6(address) ? "IP6" : "IP4";
  const char* setup = p->dtls_server ? "passive" : "active";
  const char* fingerprint = p->fingerprint ? p->fingerprint : "";
  const unsigned version = p->session_version < 3 ? 2 : p->session_version;
  // Retransmission needs both an offered payload type and an SSRC of ours. This flag also gates
  // the generic nack line below.
  const bool rtx = o.rtx_payload_type != 0 && p->rtx_ssrc != 0;

  bool audioAnswered = false, audioDeclined = false;
  // Audio has three outcomes. Answered sends it. Declined, when the offerer would not receive,
  // keeps the section on the bundled transport as inactive. With neither flag set, for example
  // when audio is unwanted although the peer could receive it, the section is rejected with port
  // 0.
  if (o.audio_index >= 0) {
    uint8_t dir = o.sections[o.audio_index].direction;
    bool passive = dir == kDirSendonly || dir == kDirInactive;
    audioAnswered = p->audio_wanted && o.audio_usable && o.opus_payload_type && !passive && p->audio_ssrc != 0;
    audioDeclined = !audioAnswered && passive;
  }
  const bool dataAnswered = p->data_wanted && o.data_present && o.data_index >= 0;

  // The BUNDLE list: the offer's group order first, then offer order.
  const char* included[3];
  // Each section takes at most one branch and there are three indices to match, so three entries
  // suffice.
  int includedCount = 0;
  for (int i = 0; i < o.section_count; ++i) {
    if (i == o.video_index) included[includedCount++] = o.video_mid;
    else if (i == o.audio_index && (audioAnswered || audioDeclined)) included[includedCount++] = o.audio_mid;
    else if (i == o.data_index && dataAnswered) included[includedCount++] = o.data_mid;
  }
  bool used[3] = {false, false, false};
  char bundle[256];
  size_t bundleLen = 0;
  int listed = 0;
  bundle[0] = 0;
  auto addMid = [&](int k) {
    size_t n = std::strlen(included[k]);
    size_t need = n + (bundleLen ? 1 : 0);
    // Marked before the size check, so a mid that does not fit is not tried again by the second
    // loop.
    used[k] = true;
    if (listed >= 8 || bundleLen + need > 255) return;
    if (bundleLen) bundle[bundleLen++] = ' ';
    std::memcpy(bundle + bundleLen, included[k], n);
    bundleLen += n;
    bundle[bundleLen] = 0;
    ++listed;
  };
  for (int b = 0; b < o.bundle_count; ++b)
    for (int k = 0; k < includedCount; ++k)
      if (!used[k] && std::strcmp(o.bundle[b], included[k]) == 0) addMid(k);
  for (int k = 0; k < includedCount; ++k)
    if (!used[k]) addMid(k);
  if (!bundleLen) std::snprintf(bundle, sizeof bundle, "%s", o.video_mid);

  Writer w(buffer, capacity);
  w.line("v=0");
  w.line("o=- 4219847261 %u IN IP4 127.0.0.1", version);
  w.line("s=-");
  w.line("t=0 0");
  w.line("a=group:BUNDLE %s", bundle);
  w.line("a=extmap-allow-mixed");
  w.line("a=msid-semantic: WMS desktop-video desktop-audio");

  bool candidatesWritten = false;
  auto transportLines = [&](const char* mid, bool withRtcp) {
    w.line("c=IN %s %s", family, address);
    if (withRtcp) w.line("a=rtcp:%u IN %s %s", port, family, address);
    w.line("a=ice-ufrag:%s", p->ice_ufrag);
    w.line("a=ice-pwd:%s", p->ice_pwd);
    w.line("a=ice-options:trickle");
    w.line("a=fingerprint:sha-256 %s", fingerprint);
    w.line("a=setup:%s", setup);
    w.line("a=mid:%s", mid);
  };
  auto endOfSection = [&]() {
    // Bundled sections share one transport, so only the first accepted section lists the
    // candidates; later ones just get the end marker.
    if (!candidatesWritten) {
      // The data section passes false, as SCTP has no RTCP.
      candidatesWritten = true;
      for (size_t i = 0; i < p->host_address_count; ++i) {
        const char* a = p->host_addresses[i];
        if (!a || !a[0]) continue;
        // In the ICE priority formula a step of 256 lowers the local preference by one, so earlier
        // addresses win: 2122260223, then 2122259967.
        unsigned priority = 2122260223u - 256u * static_cast<unsigned>(i);
        w.line("a=candidate:%zu 1 udp %u %s %u typ host generation 0", i + 1, priority, a, port);
      }
    }
    w.line("a=end-of-candidates");
  };

  // Offer and answer sections are matched by position, so each offered section must yield exactly
  // one m-line, in the same order.
  for (int i = 0; i < o.section_count; ++i) {
    const MediaSection& s = o.sections[i];
    if (i == o.video_index) {
      const unsigned pt = o.video_payload_type;
      if (rtx) w.line("m=video %u UDP/TLS/RTP/SAVPF %u %u", port, pt, unsigned{o.rtx_payload_type});
      else w.line("m=video %u UDP/TLS/RTP/SAVPF %u", port, pt);
      transportLines(o.video_mid, true);
      bool passive = s.direction == kDirSendonly || s.direction == kDirInactive;
      w.line("a=%s", passive ? "inactive" : "sendonly");
      w.line("a=msid:desktop-video screen");
      w.line("a=rtcp-mux");
      w.line("a=rtcp-rsize");
      w.line("a=rtpmap:%u %s", pt, o.video_hevc ? "H265/90000" : "H264/90000");
      if (o.fb_ccm_fir) w.line("a=rtcp-fb:%u ccm fir", pt);
      if (o.fb_nack_pli) w.line("a=rtcp-fb:%u nack pli", pt);
      if (o.fb_nack && rtx) w.line("a=rtcp-fb:%u nack", pt);
      if (o.fb_transport_cc) w.line("a=rtcp-fb:%u transport-cc", pt);
      if (o.video_hevc) {
        char fmtp[144];
        rebuildHevcFmtp(o.video_fmtp, fmtp, sizeof fmtp);
        if (fmtp[0]) w.line("a=fmtp:%u %s", pt, fmtp);
      } else {
        w.line("a=fmtp:%u level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s", pt,
               nonEmpty(o.profile_level_id, "42e01f"));
      }
      if (rtx) {
        const unsigned rpt = o.rtx_payload_type;
        w.line("a=rtpmap:%u rtx/90000", rpt);
        w.line("a=fmtp:%u apt=%u", rpt, pt);
        // In an FID group the original stream's SSRC comes first, then the one that retransmits
        // it.
        w.line("a=ssrc-group:FID %u %u", p->video_ssrc, p->rtx_ssrc);
        w.line("a=ssrc:%u cname:kitertc", p->video_ssrc);
        w.line("a=ssrc:%u msid:desktop-video screen", p->video_ssrc);
        w.line("a=ssrc:%u cname:kitertc", p->rtx_ssrc);
        w.line("a=ssrc:%u msid:desktop-video screen", p->rtx_ssrc);
      } else {
        w.line("a=ssrc:%u cname:kitertc", p->video_ssrc);
        w.line("a=ssrc:%u msid:desktop-video screen", p->video_ssrc);
      }
      // One-byte RTP header extensions can only carry ids 1 to 14; outside that range the
      // extension is left out of the answer.
      if (o.playout_delay_id >= 1 && o.playout_delay_id <= 14)
        w.line("a=extmap:%u %s", unsigned{o.playout_delay_id}, kPlayoutDelayUri);
      if (o.twcc_id >= 1 && o.twcc_id <= 14) w.line("a=extmap:%u %s", unsigned{o.twcc_id}, kTransportWideCcUri);
      endOfSection();
    } else if (i == o.audio_index && audioAnswered) {
      const unsigned pt = o.opus_payload_type;
      w.line("m=audio %u UDP/TLS/RTP/SAVPF %u", port, pt);
      transportLines(o.audio_mid, true);
      w.line("a=sendonly");
      w.line("a=msid:desktop-audio system-audio");
      w.line("a=rtcp-mux");
      w.line("a=rtpmap:%u opus/48000/2", pt);
      w.line("a=fmtp:%u %s", pt, nonEmpty(o.opus_fmtp, "minptime=10;useinbandfec=1"));
      w.line("a=ssrc:%u cname:kitertc", p->audio_ssrc);
      w.line("a=ssrc:%u msid:desktop-audio system-audio", p->audio_ssrc);
      endOfSection();
    } else if (i == o.audio_index && audioDeclined) {
      char format[32];
      if (o.opus_payload_type) std::snprintf(format, sizeof format, "%u", unsigned{o.opus_payload_type});
      else std::snprintf(format, sizeof format, "%s", s.format);
      w.line("m=audio %u %s %s", port, s.protocol, format);
      transportLines(nonEmpty(o.audio_mid, s.mid), true);
      w.line("a=inactive");
      w.line("a=rtcp-mux");
      if (o.opus_payload_type) w.line("a=rtpmap:%u opus/48000/2", unsigned{o.opus_payload_type});
      endOfSection();
    } else if (i == o.data_index && dataAnswered) {
      w.line("m=application %u UDP/DTLS/SCTP webrtc-datachannel", port);
      transportLines(o.data_mid, false);
      w.line("a=sctp-port:%u", unsigned{o.sctp_port ? o.sctp_port : uint16_t{5000}});
      // Equals kSctpMaxMessage, the size of the association's reassembly buffer; change the two
      // together.
      w.line("a=max-message-size:262144");
      endOfSection();
    } else {
      // Rejected: port 0, no ICE or DTLS lines, and its mid is absent from the BUNDLE list. A
      // section without a mid gets its index as one.
      w.line("m=%s 0 %s %s", s.media, s.protocol, s.format);
      w.line("c=IN IP4 0.0.0.0");
      if (s.mid[0]) w.line("a=mid:%s", s.mid);
      else w.line("a=mid:%d", i);
      w.line("a=inactive");
    }
  }
  // After -1 from here the buffer still holds the lines that fitted, so callers must go by the
  // result, not by the text.
  return w.failed() ? -1 : 0;
}

}  // namespace mk::rtc
