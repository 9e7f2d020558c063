// SCTP input after a completed handshake: the input is a series of packets, each with a 2-byte length;
// each packet gets the association's verification tag and a correct checksum unless the length's top bit
// asks for it raw, so that the chunk handling is reached, not just the checksum check.
#include <cstring>
#include <vector>

#include "rtc/crc32c.h"
#include "rtc/sctp_association.h"

namespace {

std::vector<uint8_t> gOut;

int capture(void*, const uint8_t* b, size_t n) {
  gOut.assign(b, b + n);
  return 0;
}
void onMessage(void*, const uint8_t*, size_t) {}
void onOpen(void*, const char*) {}

void fixChecksum(uint8_t* p, size_t n) {
  std::memset(p + 8, 0, 4);
  const uint32_t crc = mk::rtc::crc32c(p, n);
  for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(crc >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mk::rtc::SctpConfig c{};
  c.send_packet = capture;
  c.on_channel_message = onMessage;
  c.on_channel_open = onOpen;
  mk::rtc::SctpAssociation* s = mk::rtc::sctpCreate(&c);
  if (!s) return 0;
  uint64_t now = 1000000;
  // INIT, then the cookie from the INIT-ACK echoed back.
  uint8_t init[36] = {0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 24, 0x12, 0x34, 0x56, 0x78,
                      0, 4, 0, 0, 0, 64, 0, 64, 0, 0, 0, 100, 0xC0, 0, 0, 4};
  fixChecksum(init, sizeof init);
  mk::rtc::sctpInput(s, init, sizeof init, now);
  if (gOut.size() >= 12 + 76) {
    uint8_t echo[12 + 52] = {0x13, 0x88, 0x13, 0x88};
    std::memcpy(echo + 4, gOut.data() + 16, 4);  // the local tag (INIT-ACK's initiate tag)
    echo[12] = 10;
    echo[15] = 52;
    std::memcpy(echo + 16, gOut.data() + 12 + 24, 48);
    fixChecksum(echo, sizeof echo);
    mk::rtc::sctpInput(s, echo, sizeof echo, now);
  }
  std::vector<uint8_t> packet;
  size_t off = 0;
  while (off + 2 <= size) {
    const bool raw = data[off] & 0x80;
    size_t n = (size_t(data[off] & 0x7F) << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    packet.assign(data + off, data + off + n);
    off += n;
    if (!raw && packet.size() >= 12) {
      const uint32_t tag = s->localTag();
      if (packet[12 % packet.size()] != 1) {
        packet[4] = uint8_t(tag >> 24);
        packet[5] = uint8_t(tag >> 16);
        packet[6] = uint8_t(tag >> 8);
        packet[7] = uint8_t(tag);
      }
      fixChecksum(packet.data(), packet.size());
    }
    mk::rtc::sctpInput(s, packet.data(), packet.size(), now);
    now += 7;
    mk::rtc::sctpTimers(s, now);
    static const uint8_t msg[3000] = {};
    mk::rtc::sctpSendMessage(s, msg, (now / 7) % 3000);
  }
  for (int i = 0; i < 20; ++i) mk::rtc::sctpTimers(s, now += 250);
  mk::rtc::sctpDestroy(s);
  return 0;
}
