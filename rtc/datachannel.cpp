// Data channels on the association: DCEP (open and its ACK) and the payload protocol identifiers. The browser
// opens every channel; the host answers and sends its own messages on one outgoing channel, "input" or,
// until that opens, the first channel opened that is not "mouse".
#include <cstring>

#include "rtc/sctp_association.h"

namespace mk::rtc {

namespace {
constexpr uint8_t kDcepOpen = 3;
constexpr uint8_t kDcepAck = 2;
constexpr size_t kMaxLabel = 127;
}  // namespace

void dcepDeliver(SctpAssociation* s, uint16_t stream, uint32_t ppid, const uint8_t* bytes, size_t length,
                          uint64_t) {
  const auto& c = s->config;
  switch (ppid) {
    case kPpidDcep: {
      if (length < 1) return;
      if (bytes[0] == kDcepOpen) {
        if (length < 12) return;
        const size_t labelLength = size_t(bytes[8]) << 8 | bytes[9];
        const size_t protocolLength = size_t(bytes[10]) << 8 | bytes[11];
        if (12 + labelLength + protocolLength > length) return;
        char label[kMaxLabel + 1];
        const size_t n = labelLength < kMaxLabel ? labelLength : kMaxLabel;
        std::memcpy(label, bytes + 12, n);
        label[n] = 0;
        // The ACK is queued before the stream can carry host messages, so it leaves first.
        static const uint8_t ack = kDcepAck;
        sctpQueueControl(s, stream, &ack, 1);
        const bool mouse = labelLength == 5 && std::memcmp(bytes + 12, "mouse", 5) == 0;
        const bool input = labelLength == 5 && std::memcmp(bytes + 12, "input", 5) == 0;
        if (!mouse && (!s->channel_open_.load() || input)) {
          s->outgoing_stream_.store(stream);
          s->channel_open_.store(1);
        }
        if (c.on_channel_open) c.on_channel_open(c.user, label);
      } else if (bytes[0] == kDcepAck) {
        if (!s->channel_open_.load()) {
          s->outgoing_stream_.store(stream);
          s->channel_open_.store(1);
        }
      }
      return;
    }
    case kPpidString:
    case kPpidBinary:
      if (c.on_channel_message) c.on_channel_message(c.user, bytes, length);
      return;
    case kPpidStringEmpty:
    case kPpidBinaryEmpty: {
      static const uint8_t empty = 0;
      if (c.on_channel_message) c.on_channel_message(c.user, &empty, 0);
      return;
    }
    default:
      return;
  }
}

int sctpSendMessage(SctpAssociation* s, const uint8_t* bytes, size_t length) {
  if (!s || length > kSctpMaxMessage || (!bytes && length > 0)) return -1;
  if (!s->channel_open_.load(std::memory_order_acquire)) return -2;
  const uint16_t stream = uint16_t(s->outgoing_stream_.load(std::memory_order_acquire));
  return sctpQueueMessage(s, stream, length ? kPpidString : kPpidStringEmpty, bytes, length);
}

}  // namespace mk::rtc
