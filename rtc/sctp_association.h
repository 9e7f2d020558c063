#pragma once
// A small SCTP association over DTLS for the data channels: the passive side answers INIT with a stateless
// state cookie and becomes established on COOKIE-ECHO (the active side, used by tests and tools, sends INIT
// and COOKIE-ECHO); then DATA and SACK with reordering, reassembly, fast retransmission, a retransmission
// timer and a simple congestion window, and FORWARD-TSN on receipt. Our own end is a graceful shutdown (what
// is queued is sent and acknowledged first, then SHUTDOWN, SHUTDOWN-ACK, SHUTDOWN-COMPLETE) or an ABORT.
//
// It is a pure component: every call gets the time in monotonic milliseconds, every packet it makes goes
// through the configured send callback, and sctpNextDeadline says when it next wants
// sctpTimers. Only the engine thread touches it, except the send queue (its own lock) and the three
// atomics. Allocated once; nothing allocates afterwards.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "rtc/crypto.h"

namespace mk::rtc {

inline constexpr uint16_t kSctpDefaultPort = 5000;
inline constexpr size_t kSctpMaxPacket = 1400;
inline constexpr size_t kSctpMaxMessage = 262144;
inline constexpr int kSctpStreams = 64;
inline constexpr int kSctpWindowSlots = 128;
inline constexpr size_t kSctpWindowChunkMax = 1200;
inline constexpr int kSctpRingSlots = 512;
inline constexpr size_t kSctpChunkData = 1024;
inline constexpr int kSctpQueueMessages = 32;
inline constexpr size_t kSctpQueueBytes = 524288;
inline constexpr int kSctpControlMessages = 8;
inline constexpr size_t kSctpControlBytes = 160;

// Payload protocol identifiers.
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// sctpInput results.
enum {
  kSctpOk = 0,
  kSctpShort = -1,
  kSctpChecksum = -2,
  kSctpChunkLength = -3,
  kSctpRefused = -4,  // wrong verification tag, or an invalid INIT, INIT-ACK or COOKIE-ECHO
};

enum SctpState : uint8_t {
  kSctpClosed = 0,
  kSctpInitSent = 1,
  kSctpCookieEchoSent = 2,
  kSctpEstablished = 3,
  kSctpShutdownPending = 4,  // our shutdown waits for everything queued to be acknowledged
  kSctpShutdownSent = 5,     // SHUTDOWN sent, waiting for SHUTDOWN-ACK
};

struct SctpConfig {
  uint16_t local_port;   // 0: 5000
  uint16_t remote_port;  // 0: 5000
  int client;            // 1: sends INIT on start (the engine is always 0)
  void* user;
  // Sends one SCTP packet; the result is not looked at (SCTP recovers from loss).
  int (*send_packet)(void* user, const uint8_t* bytes, size_t length);
  void (*on_channel_open)(void* user, const char* label);
  void (*on_channel_message)(void* user, const uint8_t* bytes, size_t length);
};

struct SctpWindowSlot {
  bool present;
  bool delivered;  // handed over before the cumulative TSN reached it
  uint8_t flags;
  uint16_t stream;
  uint16_t ssn;
  uint32_t tsn;
  uint32_t ppid;
  uint16_t length;
  uint8_t data[kSctpWindowChunkMax];
};

struct SctpOutChunk {
  uint32_t tsn;
  uint32_t ppid;
  uint16_t stream;
  uint16_t ssn;
  uint16_t length;
  uint8_t flags;      // B 0x02, E 0x01
  uint8_t gap_state;  // 0 not acknowledged, 1 acknowledged by a gap block, 2 reneged
  uint8_t misses;
  bool sent;
  uint64_t sent_ms;
  uint8_t data[kSctpChunkData];
};

struct SctpQueued {
  uint32_t offset;
  uint32_t length;
  uint32_t ppid;
  uint16_t stream;
};

struct SctpControl {
  uint16_t stream;
  uint32_t ppid;
  uint16_t length;
  uint8_t data[kSctpControlBytes];
};

class SctpAssociation {
 public:
  // Read by the engine, its statistics and tests.
  SctpState state() const { return state_; }
  bool closed() const { return state_ == kSctpClosed; }
  uint32_t established() const { return established_.load(std::memory_order_acquire); }
  uint32_t channelOpen() const { return channel_open_.load(std::memory_order_acquire); }
  uint16_t outgoingStream() const { return uint16_t(outgoing_stream_.load(std::memory_order_acquire)); }
  uint32_t localTag() const { return local_tag; }
  uint32_t peerTag() const { return peer_tag; }
  uint32_t localInitialTsn() const { return local_initial_tsn; }
  uint32_t peerCumulativeTsn() const { return peer_cum_tsn; }
  uint32_t congestionWindow() const { return cwnd; }
  uint32_t bytesInFlight() const { return flight; }
  uint32_t rtoMs() const { return rto_ms; }
  bool retransmissionTimerRunning() const { return t3_running; }
  // Every chunk handed to the ring has been acknowledged.
  bool allAcknowledged() const { return ring_oldest == ring_free; }
  // Some chunk was sent and is not acknowledged yet.
  bool hasSentUnacknowledged() const { return ring_oldest != ring_unsent; }
  uint64_t retransmissions() const { return retransmissions_; }
  uint64_t fastRetransmissions() const { return fast_retransmissions; }
  // The callbacks' `user`, for an owner that moved.
  void setUser(void* user) { config.user = user; }

 private:
  struct Ops;
  friend SctpAssociation* sctpCreate(const SctpConfig* config);
  friend void sctpDestroy(SctpAssociation* sctp);
  friend void sctpStart(SctpAssociation* sctp, uint64_t now_ms);
  friend int sctpInput(SctpAssociation* sctp, const uint8_t* packet, size_t length, uint64_t now_ms);
  friend void sctpTimers(SctpAssociation* sctp, uint64_t now_ms);
  friend uint64_t sctpNextDeadline(const SctpAssociation* sctp);
  friend void sctpShutdown(SctpAssociation* sctp, uint64_t now_ms);
  friend void sctpAbort(SctpAssociation* sctp);
  friend int sctpQueueMessage(SctpAssociation* sctp, uint16_t stream, uint32_t ppid, const uint8_t* bytes,
                              size_t length);
  friend int sctpQueueControl(SctpAssociation* sctp, uint16_t stream, const uint8_t* bytes, size_t length);
  friend void dcepDeliver(SctpAssociation* sctp, uint16_t stream, uint32_t ppid, const uint8_t* bytes,
                          size_t length, uint64_t now_ms);
  friend int sctpSendMessage(SctpAssociation* sctp, const uint8_t* bytes, size_t length);

  SctpConfig config;

  SctpState state_;
  std::atomic<uint32_t> established_;
  std::atomic<uint32_t> channel_open_;
  std::atomic<uint32_t> outgoing_stream_;  // 16-bit

  uint32_t local_tag;
  uint32_t peer_tag;
  uint32_t local_initial_tsn;
  uint32_t next_tsn;
  uint32_t peer_cum_tsn;
  bool peer_cum_known;
  uint32_t peer_rwnd;
  uint32_t cwnd;
  uint32_t ssthresh;
  uint32_t flight;

  uint8_t cookie_key[32];
  mk::rtc::HmacSha256 cookie_mac;
  uint8_t peer_cookie[512];  // client role
  uint16_t peer_cookie_length;

  bool t1_running;
  uint64_t t1_deadline;
  bool t3_running;
  uint64_t t3_deadline;
  bool t2_running;  // SHUTDOWN retransmission
  uint64_t t2_deadline;
  uint32_t rto_ms;
  bool sack_running;
  uint64_t sack_deadline;
  uint32_t sack_pending;  // in-order DATA chunks since the last SACK

  uint32_t duplicates[8];
  int duplicate_count;

  uint16_t next_out_ssn[kSctpStreams];
  uint16_t next_in_ssn[kSctpStreams];

  SctpWindowSlot window[kSctpWindowSlots];

  bool reassembling;
  bool reassembly_unordered;
  uint16_t reassembly_stream;
  uint16_t reassembly_ssn;
  uint32_t reassembly_ppid;
  uint32_t reassembly_length;
  uint8_t reassembly[kSctpMaxMessage];

  SctpOutChunk ring[kSctpRingSlots];
  uint32_t ring_oldest;  // oldest not yet acknowledged (monotonic index)
  uint32_t ring_unsent;  // next never sent
  uint32_t ring_free;    // next free

  // Host threads fill the message queue under the lock; the engine thread moves it into the ring.
  std::mutex queue_lock;
  SctpQueued queue[kSctpQueueMessages];
  int queue_head;
  int queue_count;
  uint32_t queue_byte_head;
  uint32_t queue_bytes_used;
  uint8_t queue_bytes[kSctpQueueBytes];
  // DCEP replies made on the engine thread; they never wait behind host messages.
  SctpControl control[kSctpControlMessages];
  int control_head;
  int control_count;

  // Counters for tests and statistics.
  uint64_t packets_sent;
  uint64_t retransmissions_;
  uint64_t fast_retransmissions;
  uint64_t t3_expiries;

  uint8_t packet[kSctpMaxPacket];
};

// Null without a send callback, or when allocation or randomness fails. Ports of 0 become 5000.
SctpAssociation* sctpCreate(const SctpConfig* config);
void sctpDestroy(SctpAssociation* sctp);
// Client: sends INIT. Server: nothing.
void sctpStart(SctpAssociation* sctp, uint64_t now_ms);
// One SCTP packet as read from DTLS: kSctpOk or one of the negative results above.
int sctpInput(SctpAssociation* sctp, const uint8_t* packet, size_t length, uint64_t now_ms);
// Runs the timers, then moves queued messages and transmits what the windows allow.
void sctpTimers(SctpAssociation* sctp, uint64_t now_ms);
// The earliest time sctpTimers has work to do, or UINT64_MAX. Host messages queued later also
// want a call (the engine wakes its loop after queueing).
uint64_t sctpNextDeadline(const SctpAssociation* sctp);
// Begins our graceful end of an established association: messages already queued still go out, every DATA
// chunk from now on asks for an immediate SACK, and once all is acknowledged SHUTDOWN follows (resent on
// its own timer). The state reaches kSctpClosed with the peer's SHUTDOWN-ACK. Nothing in another state.
void sctpShutdown(SctpAssociation* sctp, uint64_t now_ms);
// Ends the association at once: an ABORT to the peer when it has one, then closed.
void sctpAbort(SctpAssociation* sctp);

// Queues one message on a stream with a PPID (an empty message goes out as one zero byte with PPID 56, or
// 57 when `ppid` is a binary one). 0, -1 (bad arguments), -3 (queue full). Any thread.
int sctpQueueMessage(SctpAssociation* sctp, uint16_t stream, uint32_t ppid, const uint8_t* bytes,
                               size_t length);
// Queues a DCEP message made on the engine thread; it is sent before host messages. 0 or -3.
int sctpQueueControl(SctpAssociation* sctp, uint16_t stream, const uint8_t* bytes, size_t length);

// Data channels (datachannel.cpp).
// Called for every complete message.
void dcepDeliver(SctpAssociation* sctp, uint16_t stream, uint32_t ppid, const uint8_t* bytes, size_t length,
                          uint64_t now_ms);
// Sends text on the outgoing channel: 0 queued, -1 (length above 262,144, or bytes null with a nonzero
// length), -2 (no channel open yet), -3 (32 messages queued, or the bytes do not fit).
int sctpSendMessage(SctpAssociation* sctp, const uint8_t* bytes, size_t length);

}  // namespace mk::rtc
