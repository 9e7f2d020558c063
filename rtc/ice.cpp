/*
 * Converts socket addresses to the form the local socket needs, and runs ICE connectivity checks
 * as a state machine that does no socket I/O and takes the time as an argument. The caller feeds
 * packets to handleInput and time to handleTimeout, then drains packets with pollTransmit and
 * events with pollEvent. A timeout starts a round of checks, sendCheck records each in checks_,
 * and handleInput uses the matching answer to select an address, refresh lastSeenUs_ and report
 * the round-trip time. Credentials must be set before checks go out, since each request is built
 * from them.
 */
#include "rtc/ice.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "rtc/crypto.h"

namespace mk::rtc {

// Accepts numeric addresses only, since inet_pton does no name lookup. When parsing fails, out is
// left reset rather than holding its old value.
bool SocketAddress::fromText(const char* text, uint16_t port, bool dualStack, SocketAddress* out) {
  if (!text || !out) return false;
  *out = SocketAddress{};
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    if (dualStack) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&out->storage);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      // Bytes 0 to 9 are already zero from the reset above, so these two bytes complete the
      // ::ffff: prefix of an IPv4-mapped address.
      s->sin6_addr.s6_addr[10] = 0xff;
      s->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(s->sin6_addr.s6_addr + 12, &a4, 4);
      out->length = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&out->storage);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      s->sin_addr = a4;
      out->length = sizeof(sockaddr_in);
    }
    return true;
  }
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    // A separate object is needed because canonical clears its output before reading its own
    // storage. Going through canonical also turns mapped text into plain IPv4 for an IPv4 socket.
    SocketAddress v6;
    auto* s = reinterpret_cast<sockaddr_in6*>(&v6.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_addr = a6;
    v6.length = sizeof(sockaddr_in6);
    return v6.canonical(dualStack, out);
  }
  return false;
}

// The output must not be the object itself, as it is cleared first. An unknown family or a length
// too short for its family gives false and an empty output.
bool SocketAddress::canonical(bool dualStack, SocketAddress* out) const {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  *out = SocketAddress{};
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    if (!dualStack) {
      *out = *this;
      out->length = sizeof(sockaddr_in);
      return true;
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&out->storage);
    s->sin6_family = AF_INET6;
    // Both ports are in network byte order, so no htons here.
    s->sin6_port = in->sin_port;
    std::memcpy(s->sin6_addr.s6_addr, kMapped, 12);
    std::memcpy(s->sin6_addr.s6_addr + 12, &in->sin_addr, 4);
    out->length = sizeof(sockaddr_in6);
    return true;
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (dualStack) {
      *out = *this;
      out->length = sizeof(sockaddr_in6);
      return true;
    }
    // An IPv4 socket can only use IPv4-mapped addresses.
    if (std::memcmp(in6->sin6_addr.s6_addr, kMapped, 12) != 0) return false;
    auto* s = reinterpret_cast<sockaddr_in*>(&out->storage);
    s->sin_family = AF_INET;
    s->sin_port = in6->sin6_port;
    std::memcpy(&s->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
    out->length = sizeof(sockaddr_in);
    return true;
  }
  return false;
}

IceAgent::IceAgent(RandomFn random) : random_(random ? random : &randomBytes) {}

// Overlong strings are cut to fit and stay terminated, and null becomes an empty string. A null
// tieBreaker keeps the previous bytes.
void IceAgent::setLocalCredentials(const char* ufrag, const char* pwd, const uint8_t tieBreaker[8]) {
  std::snprintf(localUfrag_, sizeof localUfrag_, "%s", ufrag ? ufrag : "");
  std::snprintf(localPwd_, sizeof localPwd_, "%s", pwd ? pwd : "");
  if (tieBreaker) std::memcpy(tieBreaker_, tieBreaker, 8);
}

void IceAgent::setRemoteCredentials(const char* ufrag, const char* pwd) {
  std::snprintf(remoteUfrag_, sizeof remoteUfrag_, "%s", ufrag ? ufrag : "");
  std::snprintf(remotePwd_, sizeof remotePwd_, "%s", pwd ? pwd : "");
}

// Replaces the whole list. Entries beyond kMaxCandidates are dropped, and a count of zero or less
// leaves it empty.
void IceAgent::setRemoteCandidates(const SocketAddress* candidates, int count) {
  candidateCount_ = 0;
  for (int i = 0; i < count && candidateCount_ < kMaxCandidates; ++i) candidates_[candidateCount_++] = candidates[i];
}

bool IceAgent::allowed(const SocketAddress& a) const { return !tailnetOnly_ || isTailnetAddress(a.sa()); }

void IceAgent::pushEvent(IceEvent e) {
  if (evCount_ == kEventSlots) {  // the oldest event gives way; the loop drains every round
    evHead_ = (evHead_ + 1) % kEventSlots;
    --evCount_;
  }
  // Head plus count gives the next free slot. With 8 slots, head 6 and count 3, the write goes to
  // slot 1.
  events_[(evHead_ + evCount_) % kEventSlots] = e;
  ++evCount_;
}

bool IceAgent::pollEvent(IceEvent* out) {
  if (!evCount_) return false;
  *out = events_[evHead_];
  evHead_ = (evHead_ + 1) % kEventSlots;
  --evCount_;
  return true;
}

// The slot is counted before it is filled, so the caller must either fill it at once or give it
// back by lowering txCount_.
IceTransmit* IceAgent::reserveTransmit() {
  if (txCount_ == kTransmitSlots) return nullptr;  // the socket side is behind; drop, checks repeat
  IceTransmit* t = &transmits_[(txHead_ + txCount_) % kTransmitSlots];
  ++txCount_;
  return t;
}

bool IceAgent::pollTransmit(IceTransmit* out) {
  if (!txCount_) return false;
  IceTransmit& t = transmits_[txHead_];
  out->to = t.to;
  out->length = t.length;
  std::memcpy(out->data, t.data, t.length);
  txHead_ = (txHead_ + 1) % kTransmitSlots;
  --txCount_;
  return true;
}

// Choosing the current address again succeeds without raising events. Callers update nominated_,
// pendingActive_ and lastSeenUs_ themselves.
int IceAgent::select(const SocketAddress& address) {
  if (address.empty() || !allowed(address)) return -1;
  const bool isNew = selected_.empty() || !(selected_ == address);
  selected_ = address;
  if (isNew) {
    pushEvent({IceEventType::kSelected});
    if (!connected_) pushEvent({IceEventType::kRttReset});
  }
  return 0;
}

bool IceAgent::sendCheck(uint64_t nowUs, const SocketAddress& address) {
  if (address.empty() || !allowed(address)) return false;
  uint8_t id[12];
  if (!random_(id, sizeof id)) return false;
  bool zero = true;
  for (uint8_t b : id) zero = zero && b == 0;
  if (zero) id[0] = 1;
  IceTransmit* t = reserveTransmit();
  if (!t) return false;
  int n = buildStunRequest(remoteUfrag_, localUfrag_, remotePwd_, tieBreaker_, id, t->data, sizeof t->data);
  if (n < 0) {
    // Lowering the count returns the right slot because nothing else was queued since the
    // reservation.
    --txCount_;
    return false;
  }
  t->length = static_cast<size_t>(n);
  t->to = address;
  // Recorded only once the packet is queued, so a failed send leaves no entry. The index wraps,
  // and an overwritten check can no longer be matched to a late answer.
  StunCheck& c = checks_.entries[checks_.write_index];
  std::memcpy(c.transaction_id, id, 12);
  c.address = address.storage;
  c.address_length = address.length;
  c.sent_us = nowUs;
  checks_.write_index = (checks_.write_index + 1) % kStunMaxChecks;
  if (checks_.fill < kStunMaxChecks) ++checks_.fill;
  return true;
}

int IceAgent::handleInput(uint64_t nowUs, const uint8_t* data, size_t length, const SocketAddress& from) {
  if (!allowed(from)) return 0;
  uint8_t response[kStunResponseCapacity];
  StunResult r;
  int rc = handleStun(data, length, from.sa(), from.length, localUfrag_, localPwd_, remoteUfrag_,
                               remotePwd_, &checks_, response, &r);
  if (rc < 0) return rc;
  if (rc > 0) {
    // With a full queue the reply is lost, but the packet's effect on the agent's state still
    // applies.
    if (IceTransmit* t = reserveTransmit()) {
      t->to = from;
      t->length = static_cast<size_t>(rc);
      std::memcpy(t->data, response, t->length);
    }
  }

  if (r.matched_index >= 0) {
    StunCheck& check = checks_.entries[r.matched_index];
    // Read before the entry is reset, because the round-trip time below needs it.
    const uint64_t sentUs = check.sent_us;
    check = StunCheck{};
    if (checks_.fill > 0) --checks_.fill;

    if (r.error_code) {
      // A 403 from the selected address reports a disconnect, while one from the pending address
      // only cancels the move. Other error codes just use up the check.
      if (r.error_code == 403) {
        if (!selected_.empty() && selected_ == from) pushEvent({IceEventType::kDisconnect});
        else if (pendingActive_ && pending_ == from) pendingActive_ = false;
      }
      return rc;
    }
    if (r.success_response) {
      if (!selected_.empty()) {
        // The answer from the pending address completes the move. Success from a third address
        // changes nothing while a selection exists.
        if (pendingActive_ && pending_ == from) {
          if (select(from) == 0) {
            pendingActive_ = false;
            lastSeenUs_ = nowUs;
          }
        } else if (selected_ == from) {
          lastSeenUs_ = nowUs;
          if (!iceConnected_) {
            iceConnected_ = true;
            pushEvent({IceEventType::kConnected});
          }
        }
      } else if (select(from) == 0) {
        lastSeenUs_ = nowUs;
        iceConnected_ = true;
        pushEvent({IceEventType::kConnected});
      }
      if (sentUs && selected_ == from) {
        // A check sent at 1,000 and answered at 43,500 gives 42.5 ms. A clock that stood still or
        // ran backwards gives the 0.001 floor.
        double ms = nowUs >= sentUs ? static_cast<double>(nowUs - sentUs) / 1000.0 : 0.0;
        if (ms < 0.001) ms = 0.001;
        pushEvent({IceEventType::kRtt, ms});
      }
    }
    return rc;
  }

  if (r.authenticated_request) {
    if (selected_.empty()) {
      // The first authenticated peer is selected even without use_candidate, which only decides
      // whether it counts as nominated.
      if (select(from) != 0) return rc;
      nominated_ = r.use_candidate != 0;
      pendingActive_ = false;
      if (!iceConnected_) {
        lastSeenUs_ = nowUs;
        iceConnected_ = true;
        pushEvent({IceEventType::kConnected});
      }
    } else if (!r.use_candidate) {
      // Nothing more.
    } else if (selected_ == from) {
      // Unlike an answer to our own check, this request does not refresh lastSeenUs_.
      nominated_ = true;
    } else if (iceConnected_ && (nominated_ || connected_)) {
      // Media moves only after a check to the new address succeeds.
      if (!allowed(from)) return rc;
      // A newer nomination replaces an earlier pending one. While the move is pending, rounds run
      // at kCheckIntervalUs and repeat this check if it gets lost.
      pending_ = from;
      pendingActive_ = true;
      sendCheck(nowUs, from);
    } else if (select(from) == 0) {
      // Without an established, nominated path to protect, the switch happens at once.
      nominated_ = true;
      pendingActive_ = false;
      lastSeenUs_ = nowUs;
      if (!iceConnected_) {
        iceConnected_ = true;
        pushEvent({IceEventType::kConnected});
      }
    }
  }
  return rc;
}

void IceAgent::checkRound(uint64_t nowUs) {
  // Until connected, each round tries the whole candidate list. Afterwards it covers the selected
  // address, plus the pending one during a move.
  if (iceConnected_ && !selected_.empty()) {
    sendCheck(nowUs, selected_);
    if (pendingActive_) sendCheck(nowUs, pending_);
  } else {
    for (int i = 0; i < candidateCount_; ++i) sendCheck(nowUs, candidates_[i]);
  }
}

uint64_t IceAgent::nextTimeoutUs() const {
  const uint64_t interval = (iceConnected_ && !pendingActive_) ? kKeepaliveIntervalUs : kCheckIntervalUs;
  // Zero means due immediately, which holds until the first round has run.
  uint64_t next = roundDone_ ? lastRoundUs_ + interval : 0;
  if (connected_ && lastSeenUs_) {
    // The extra microsecond matches the strict comparison in handleTimeout: waking exactly at the
    // limit would not yet expire consent.
    uint64_t consent = lastSeenUs_ + kConsentTimeoutUs + 1;
    if (consent < next) next = consent;
  }
  return next;
}

void IceAgent::handleTimeout(uint64_t nowUs) {
  if (connected_ && lastSeenUs_ && nowUs > lastSeenUs_ + kConsentTimeoutUs) {
    // Clearing the flag keeps later timeouts from reporting the same loss again. Check rounds
    // carry on regardless.
    connected_ = false;
    pushEvent({IceEventType::kDisconnect});
  }
  // Must stay the same as the interval in nextTimeoutUs, or the caller would wake at times when no
  // round is due.
  const uint64_t interval = (iceConnected_ && !pendingActive_) ? kKeepaliveIntervalUs : kCheckIntervalUs;
  if (!roundDone_ || nowUs - lastRoundUs_ >= interval) {
    checkRound(nowUs);
    lastRoundUs_ = nowUs;
    roundDone_ = true;
  }
}

}  // namespace mk::rtc
