#pragma once
// Digests and signatures of downloaded releases: streaming SHA-256 and Ed25519 verification on libcrypto.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

// SHA-256 fed in pieces; digest() ends the stream.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, size_t size);
  std::array<uint8_t, 32> digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal text, two digits per byte.
std::string hexText(const uint8_t* bytes, size_t size);

// Bytes written as hexadecimal (either case) or standard base64 (padding optional); nothing for any other
// text or when the decoded length is not `expectedSize`.
std::optional<std::string> decodeBinaryText(std::string_view text, size_t expectedSize);

// Standard base64 (padding optional, no white space); nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` by `publicKey` (32 raw bytes).
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace mk
