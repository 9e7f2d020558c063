#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as SCTP's common header carries it. The table is
// built once for the process.
#include <cstddef>
#include <cstdint>

namespace mk::rtc {

// Running form: start from 0xFFFFFFFF, feed pieces, complement at the end (crc32cFinish).
uint32_t crc32cUpdate(uint32_t state, const uint8_t* data, size_t length);
inline uint32_t crc32cFinish(uint32_t state) { return ~state; }
// The CRC of one buffer.
inline uint32_t crc32c(const uint8_t* data, size_t length) { return crc32cFinish(crc32cUpdate(0xFFFFFFFFu, data, length)); }

}  // namespace mk::rtc
