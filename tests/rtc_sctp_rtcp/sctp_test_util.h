#pragma once
// Test helpers around the SCTP association: an endpoint that records what it sends and receives, a packet
// builder and parser for hand-made packets, and an in-memory link with seeded loss in virtual time.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtc/crc32c.h"
#include "rtc/sctp_association.h"

namespace mk::rtc::test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}

struct Chunk {
  uint8_t type;
  uint8_t flags;
  Bytes value;
};

struct Packet {
  uint16_t sourcePort = 0, destinationPort = 0;
  uint32_t tag = 0;
  std::vector<Chunk> chunks;
};

// Parses a packet the association built (its checksum is checked too).
inline bool parsePacket(const Bytes& p, Packet* out) {
  if (p.size() < 12) return false;
  Bytes copy = p;
  std::memset(copy.data() + 8, 0, 4);
  const uint32_t crc = crc32c(copy.data(), copy.size());
  const uint32_t stored = uint32_t(p[8]) | uint32_t(p[9]) << 8 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 24;
  if (crc != stored) return false;
  out->sourcePort = be16(p.data());
  out->destinationPort = be16(p.data() + 2);
  out->tag = be32(p.data() + 4);
  out->chunks.clear();
  for (size_t off = 12; off + 4 <= p.size();) {
    const uint16_t len = be16(p.data() + off + 2);
    if (len < 4 || off + len > p.size()) return false;
    out->chunks.push_back({p[off], p[off + 1], Bytes(p.begin() + off + 4, p.begin() + off + len)});
    off += (len + 3u) & ~3u;
  }
  return true;
}

// Builds a packet with a correct checksum (unless told otherwise).
class PacketBuilder {
 public:
  PacketBuilder(uint32_t tag, uint16_t src = 5000, uint16_t dst = 5000) {
    put16(b_, src);
    put16(b_, dst);
    put32(b_, tag);
    put32(b_, 0);
  }
  PacketBuilder& chunk(uint8_t type, uint8_t flags, const Bytes& value) {
    b_.push_back(type);
    b_.push_back(flags);
    put16(b_, uint16_t(4 + value.size()));
    b_.insert(b_.end(), value.begin(), value.end());
    while (b_.size() % 4) b_.push_back(0);
    return *this;
  }
  PacketBuilder& data(uint32_t tsn, uint16_t stream, uint16_t ssn, uint32_t ppid, const Bytes& payload,
                      uint8_t flags = 0x03) {
    Bytes v;
    put32(v, tsn);
    put16(v, stream);
    put16(v, ssn);
    put32(v, ppid);
    v.insert(v.end(), payload.begin(), payload.end());
    return chunk(0, flags, v);
  }
  Bytes build() const {
    Bytes p = b_;
    const uint32_t crc = crc32c(p.data(), p.size());
    p[8] = uint8_t(crc);
    p[9] = uint8_t(crc >> 8);
    p[10] = uint8_t(crc >> 16);
    p[11] = uint8_t(crc >> 24);
    return p;
  }

 private:
  Bytes b_;
};

inline Bytes initValue(uint32_t initiateTag, uint32_t initialTsn, uint32_t rwnd = 262144) {
  Bytes v;
  put32(v, initiateTag);
  put32(v, rwnd);
  put16(v, 64);
  put16(v, 64);
  put32(v, initialTsn);
  return v;
}

inline Bytes dcepOpen(const std::string& label, const std::string& protocol = "") {
  Bytes v = {3, 0, 0, 0, 0, 0, 0, 0};
  put16(v, uint16_t(label.size()));
  put16(v, uint16_t(protocol.size()));
  v.insert(v.end(), label.begin(), label.end());
  v.insert(v.end(), protocol.begin(), protocol.end());
  return v;
}

struct ReceivedMessage {
  uint32_t ppid;  // as seen by the test: 0 when it arrived through on_channel_message
  Bytes bytes;
};

// One association with everything it does recorded.
class Endpoint {
 public:
  explicit Endpoint(bool client, uint16_t port = 5000) {
    mk::rtc::SctpConfig c{};
    c.local_port = port;
    c.remote_port = port;
    c.client = client ? 1 : 0;
    c.user = this;
    c.send_packet = [](void* u, const uint8_t* b, size_t n) {
      static_cast<Endpoint*>(u)->sent.emplace_back(b, b + n);
      return int(n);
    };
    c.on_channel_open = [](void* u, const char* label) { static_cast<Endpoint*>(u)->opened.emplace_back(label); };
    c.on_channel_message = [](void* u, const uint8_t* b, size_t n) {
      static_cast<Endpoint*>(u)->messages.push_back({0, Bytes(b, b + n)});
    };
    sctp = mk::rtc::sctpCreate(&c);
  }
  ~Endpoint() { mk::rtc::sctpDestroy(sctp); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int input(const Bytes& p, uint64_t now) { return mk::rtc::sctpInput(sctp, p.data(), p.size(), now); }
  std::vector<Packet> takeSent() {
    std::vector<Packet> out;
    for (auto& b : sent) {
      Packet p;
      if (parsePacket(b, &p)) out.push_back(std::move(p));
      else out.push_back({});
    }
    sent.clear();
    return out;
  }

  mk::rtc::SctpAssociation* sctp = nullptr;
  std::vector<Bytes> sent;
  std::vector<std::string> opened;
  std::vector<ReceivedMessage> messages;
};

// Two endpoints joined by a link with a one-way delay and seeded random loss; time is virtual (ms).
class Link {
 public:
  Link(Endpoint& a, Endpoint& b, double loss, uint32_t seed, uint64_t delayMs = 5)
      : a_(a), b_(b), loss_(loss), delay_(delayMs), rng_(seed) {}

  // Advances virtual time by 1 ms: moves what each side sent, delivers what is due, runs both timers.
  void step() {
    collect(a_, &b_);
    collect(b_, &a_);
    while (!inFlight_.empty() && inFlight_.front().at <= now_) {
      auto f = std::move(inFlight_.front());
      inFlight_.pop_front();
      f.to->input(f.bytes, now_);
    }
    mk::rtc::sctpTimers(a_.sctp, now_);
    mk::rtc::sctpTimers(b_.sctp, now_);
    ++now_;
  }
  // Steps until `done` holds or `limitMs` of virtual time have passed; whether it held.
  template <class F>
  bool runUntil(F done, uint64_t limitMs = 60000) {
    const uint64_t end = now_ + limitMs;
    while (now_ < end) {
      if (done()) return true;
      step();
    }
    return done();
  }
  uint64_t now() const { return now_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t carried() const { return carried_; }

 private:
  struct InFlight {
    uint64_t at;
    Endpoint* to;
    Bytes bytes;
  };
  void collect(Endpoint& from, Endpoint* to) {
    for (auto& p : from.sent) {
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
        ++dropped_;
        continue;
      }
      ++carried_;
      inFlight_.push_back({now_ + delay_, to, std::move(p)});
    }
    from.sent.clear();
  }
  Endpoint& a_;
  Endpoint& b_;
  double loss_;
  uint64_t delay_;
  std::mt19937 rng_;
  std::deque<InFlight> inFlight_;
  uint64_t now_ = 1'000'000;
  uint64_t dropped_ = 0, carried_ = 0;
};

}  // namespace mk::rtc::test
