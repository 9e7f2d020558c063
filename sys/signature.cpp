/*
 * Computes SHA-256 digests, turns hexadecimal or base64 text into bytes and checks Ed25519
 * signatures through OpenSSL's EVP calls. A stream is built, fed by update() and closed by one
 * digest(), all on the same context. Text that does not decode gives nothing and a failed
 * verification gives false, while a digest failure throws.
 */
#include "sys/signature.h"
#include "sys/text.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace mk {

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available.");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Stream::update(const void* data, size_t size) {
  // A zero size skips the call, so an empty piece leaves the hash as it was.
  if (size && EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 failed.");
}

std::array<uint8_t, 32> Sha256Stream::digest() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("SHA-256 failed.");
  return out;
}

std::string hexText(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  size_t pad = 0;
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  // Padding must complete a group of four: "QQ==" has 2 characters and 2 pads and passes, "QQ="
  // adds up to 3 and is refused.
  if (pad && (text.size() + pad) % 4) return std::nullopt;
  // One character beyond full groups carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    // At most 12 low bits are ever pending, so older bits may fall off the top. For "QUI=", values
    // 16 and 20 make 1044; 1044 >> 4 is 65, "A", and the 4 bits left join the next value to give
    // "B".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero, so every text has one decoding.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

std::optional<std::string> decodeBinaryText(std::string_view text, size_t expectedSize) {
  std::optional<std::string> out;
  // Length picks the form: for 32 bytes, 64 characters are tried as hexadecimal, while 43 or 44 go
  // to base64.
  if (text.size() == expectedSize * 2) out = decodeHex(text);
  if (!out) out = decodeBase64(text);
  if (!out || out->size() != expectedSize) return std::nullopt;
  return out;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the whole message goes
  // through one call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace mk
