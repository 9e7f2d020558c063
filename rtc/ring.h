#pragma once
// The engine's fixed rings, allocated once per session: the video ring (packetised, unprotected RTP packets
// waiting for the pacer), the audio ring (Opus frames) and the retransmission history. Each ring has one
// producer and one consumer (the engine thread); producers serialise among themselves with their own lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mk::rtc {

struct VideoSlot {
  uint8_t bytes[1500];
  uint16_t length;
  uint8_t headerLength;  // fixed header plus extensions
  uint8_t twccOffset;    // where the transport-wide sequence number goes; 0 when absent
  uint64_t queuedMs;
};

class VideoRing {
 public:
  static constexpr uint32_t kSlots = 1024;
  static constexpr size_t kSlotCapacity = 1468;  // what the packetiser may fill

  // Producer: the next free slot, or null when kSlots packets are outstanding (counted as a drop).
  VideoSlot* reserve() {
    const uint32_t p = producer_.load(std::memory_order_relaxed);
    if (p - consumer_.load(std::memory_order_acquire) >= kSlots) {
      fullDrops_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    return &slots_[p % kSlots];
  }
  // Producer: publishes the reserved slot. Refuses a length of 0 or above the slot capacity.
  bool commit(uint16_t length, uint8_t headerLength, uint8_t twccOffset, uint64_t nowMs) {
    if (length == 0 || length > kSlotCapacity) return false;
    const uint32_t p = producer_.load(std::memory_order_relaxed);
    VideoSlot& s = slots_[p % kSlots];
    s.length = length;
    s.headerLength = headerLength;
    s.twccOffset = twccOffset;
    s.queuedMs = nowMs;
    producer_.store(p + 1, std::memory_order_release);
    return true;
  }

  // Consumer side.
  VideoSlot* head() {
    const uint32_t c = consumer_.load(std::memory_order_relaxed);
    if (c == producer_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[c % kSlots];
  }
  // The i-th queued packet after the head, or null.
  VideoSlot* at(uint32_t i) {
    const uint32_t c = consumer_.load(std::memory_order_relaxed);
    if (producer_.load(std::memory_order_acquire) - c <= i) return nullptr;
    return &slots_[(c + i) % kSlots];
  }
  void pop() { consumer_.store(consumer_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // Drops every queued packet; gives how many.
  uint32_t discardAll() {
    const uint32_t p = producer_.load(std::memory_order_acquire);
    const uint32_t c = consumer_.load(std::memory_order_relaxed);
    consumer_.store(p, std::memory_order_release);
    return p - c;
  }
  uint32_t queued() const {
    return producer_.load(std::memory_order_acquire) - consumer_.load(std::memory_order_acquire);
  }
  // Packets refused because the ring was full.
  uint64_t fullDrops() const { return fullDrops_.load(std::memory_order_relaxed); }

 private:
  std::array<VideoSlot, kSlots> slots_{};
  alignas(64) std::atomic<uint32_t> producer_{0};
  alignas(64) std::atomic<uint32_t> consumer_{0};
  std::atomic<uint64_t> fullDrops_{0};
};

struct AudioSlot {
  uint8_t bytes[480];
  uint16_t length;
  uint32_t rtpTimestamp;
};

class AudioRing {
 public:
  static constexpr uint32_t kSlots = 64;
  static constexpr size_t kMaxFrame = 480;

  // Producer: 0 queued, -2 when kSlots frames wait. The caller holds the audio-ring lock.
  int push(const uint8_t* data, size_t length, uint32_t rtpTimestamp) {
    const uint32_t p = producer_.load(std::memory_order_relaxed);
    if (p - consumer_.load(std::memory_order_acquire) >= kSlots) return -2;
    AudioSlot& s = slots_[p % kSlots];
    std::memcpy(s.bytes, data, length);
    s.length = static_cast<uint16_t>(length);
    s.rtpTimestamp = rtpTimestamp;
    producer_.store(p + 1, std::memory_order_release);
    return 0;
  }
  const AudioSlot* head() const {
    const uint32_t c = consumer_.load(std::memory_order_relaxed);
    if (c == producer_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[c % kSlots];
  }
  void pop() { consumer_.store(consumer_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  void discardAll() { consumer_.store(producer_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::array<AudioSlot, kSlots> slots_{};
  alignas(64) std::atomic<uint32_t> producer_{0};
  alignas(64) std::atomic<uint32_t> consumer_{0};
};

struct HistoryEntry {
  bool inUse;
  uint16_t sequence;
  uint8_t headerLength;
  uint16_t payloadLength;
  uint8_t twccOffset;
  uint64_t firstSentMs;
  uint64_t lastRetransmitMs;  // 0: never retransmitted
  // The transport-wide number of its latest transmission, when that one carried one.
  bool hasTransportSequence;
  uint16_t lastTransportSequence;
  uint8_t packet[1500];
};

// Sent video packets by sequence number (modulo 2,048), unprotected, for answering NACKs, and which packet each
// transport-wide number carried, for repairing what transport feedback reports lost. Engine thread only.
class RetransmissionHistory {
 public:
  static constexpr uint32_t kEntries = 2048;
  static constexpr uint32_t kTransportEntries = 4096;  // at least the rate controller's history

  void store(const uint8_t* packet, uint16_t length, uint8_t headerLength, uint8_t twccOffset, uint64_t nowMs) {
    if (length < 12 || length > sizeof(HistoryEntry::packet) || headerLength > length) return;
    const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    HistoryEntry& e = entries_[seq % kEntries];
    e.inUse = true;
    e.sequence = seq;
    e.headerLength = headerLength < 12 ? 12 : headerLength;
    e.payloadLength = static_cast<uint16_t>(length - e.headerLength);
    e.twccOffset = twccOffset;
    e.firstSentMs = nowMs;
    e.lastRetransmitMs = 0;
    e.hasTransportSequence = false;
    std::memcpy(e.packet, packet, length);
  }
  // `seq` was just sent (first or again), with that transport-wide number or none.
  void noteTransmission(uint16_t seq, const uint16_t* transportSequence) {
    HistoryEntry* e = find(seq);
    if (!e) return;
    e->hasTransportSequence = transportSequence != nullptr;
    if (!transportSequence) return;
    e->lastTransportSequence = *transportSequence;
    byTransport_[*transportSequence % kTransportEntries] = seq;
  }
  // The entry whose latest transmission carried `transportSequence`, or null (another transmission of it
  // followed, or the packet is gone).
  HistoryEntry* findLatestTransmission(uint16_t transportSequence) {
    HistoryEntry* e = find(byTransport_[transportSequence % kTransportEntries]);
    return e && e->hasTransportSequence && e->lastTransportSequence == transportSequence ? e : nullptr;
  }
  // The entry holding `seq`, or null.
  HistoryEntry* find(uint16_t seq) {
    HistoryEntry& e = entries_[seq % kEntries];
    return e.inUse && e.sequence == seq ? &e : nullptr;
  }
  void clear() {
    for (auto& e : entries_) e.inUse = false;
  }

 private:
  std::array<HistoryEntry, kEntries> entries_{};
  std::array<uint16_t, kTransportEntries> byTransport_{};
};

}  // namespace mk::rtc
