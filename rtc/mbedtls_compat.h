#pragma once
// Every mbedTLS call whose form differs between 2.28 (Debian's) and 3.6 lives here, switched on
// MBEDTLS_VERSION_NUMBER, so that the rest of the engine is written once.
#include <mbedtls/version.h>

#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#define MK_MBEDTLS_3 1
#else
#define MK_MBEDTLS_3 0
#endif

namespace mk::rtc::tls {

// SHA-256 of one buffer (the _ret names were dropped in 3.0).
inline int sha256(const unsigned char* data, size_t length, unsigned char out[32]) {
#if MK_MBEDTLS_3
  return mbedtls_sha256(data, length, out, 0);
#else
  return mbedtls_sha256_ret(data, length, out, 0);
#endif
}

// Parses a private key; 3.x wants the random source for blinding.
inline int pkParseKey(mbedtls_pk_context* pk, const unsigned char* key, size_t length,
                      int (*rng)(void*, unsigned char*, size_t), void* rngUser) {
#if MK_MBEDTLS_3
  return mbedtls_pk_parse_key(pk, key, length, nullptr, 0, rng, rngUser);
#else
  (void)rng;
  (void)rngUser;
  return mbedtls_pk_parse_key(pk, key, length, nullptr, 0);
#endif
}

// Signs a hash; 3.x takes the signature buffer's size.
inline int pkSign(mbedtls_pk_context* pk, mbedtls_md_type_t md, const unsigned char* hash, size_t hashLength,
                  unsigned char* sig, size_t sigCapacity, size_t* sigLength,
                  int (*rng)(void*, unsigned char*, size_t), void* rngUser) {
#if MK_MBEDTLS_3
  return mbedtls_pk_sign(pk, md, hash, hashLength, sig, sigCapacity, sigLength, rng, rngUser);
#else
  if (sigCapacity < MBEDTLS_PK_SIGNATURE_MAX_SIZE) return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
  return mbedtls_pk_sign(pk, md, hash, hashLength, sig, sigLength, rng, rngUser);
#endif
}

// TLS 1.2 as both the lowest and the highest version.
inline void confTls12Only(mbedtls_ssl_config* conf) {
#if MK_MBEDTLS_3
  mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
  mbedtls_ssl_conf_max_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// P-256 as the only curve and ECDSA with SHA-256 as the only signature.
inline void confP256Sha256(mbedtls_ssl_config* conf) {
#if MK_MBEDTLS_3
  static const uint16_t groups[] = {MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1, MBEDTLS_SSL_IANA_TLS_GROUP_NONE};
  static const uint16_t sigAlgs[] = {MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256, MBEDTLS_TLS1_3_SIG_NONE};
  mbedtls_ssl_conf_groups(conf, groups);
  mbedtls_ssl_conf_sig_algs(conf, sigAlgs);
#else
  static const mbedtls_ecp_group_id curves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};
  static const int hashes[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_NONE};
  mbedtls_ssl_conf_curves(conf, curves);
  mbedtls_ssl_conf_sig_hashes(conf, hashes);
#endif
}

// A certificate's serial number from big-endian bytes (2.28 wants it as a big number).
inline int setSerial(mbedtls_x509write_cert* crt, const unsigned char* serial, size_t length) {
#if MK_MBEDTLS_3
  return mbedtls_x509write_crt_set_serial_raw(crt, const_cast<unsigned char*>(serial), length);
#else
  mbedtls_mpi mpi;
  mbedtls_mpi_init(&mpi);
  int rc = mbedtls_mpi_read_binary(&mpi, serial, length);
  if (rc == 0) rc = mbedtls_x509write_crt_set_serial(crt, &mpi);
  mbedtls_mpi_free(&mpi);
  return rc;
#endif
}

// The TLS 1.2 master secret with both randoms, handed over when the library derives its keys.
using MasterSecretFn = void (*)(void* user, const unsigned char* secret, size_t secretLength,
                                const unsigned char clientRandom[32], const unsigned char serverRandom[32],
                                mbedtls_tls_prf_types prf);

struct ExportKeysHook {
  MasterSecretFn fn = nullptr;
  void* user = nullptr;
};

namespace detail {
#if MK_MBEDTLS_3
inline void exportKeysTrampoline(void* p, mbedtls_ssl_key_export_type type, const unsigned char* secret,
                                 size_t secretLength, const unsigned char clientRandom[32],
                                 const unsigned char serverRandom[32], mbedtls_tls_prf_types prf) {
  auto* hook = static_cast<ExportKeysHook*>(p);
  if (type == MBEDTLS_SSL_KEY_EXPORT_TLS12_MASTER_SECRET && hook && hook->fn)
    hook->fn(hook->user, secret, secretLength, clientRandom, serverRandom, prf);
}
#else
inline int exportKeysTrampoline(void* p, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
                                const unsigned char clientRandom[32], const unsigned char serverRandom[32],
                                mbedtls_tls_prf_types prf) {
  auto* hook = static_cast<ExportKeysHook*>(p);
  if (hook && hook->fn) hook->fn(hook->user, ms, 48, clientRandom, serverRandom, prf);
  return 0;
}
#endif
}  // namespace detail

// 2.28 registers the hook on the configuration (before mbedtls_ssl_setup), 3.x on the connection (after).
// Call it at both points; each version acts on the one that applies. `hook` must outlive the connection.
inline void setExportKeysOnConfig(mbedtls_ssl_config* conf, ExportKeysHook* hook) {
#if MK_MBEDTLS_3
  (void)conf;
  (void)hook;
#else
  mbedtls_ssl_conf_export_keys_ext_cb(conf, detail::exportKeysTrampoline, hook);
#endif
}
inline void setExportKeysOnConnection(mbedtls_ssl_context* ssl, ExportKeysHook* hook) {
#if MK_MBEDTLS_3
  mbedtls_ssl_set_export_keys_cb(ssl, detail::exportKeysTrampoline, hook);
#else
  (void)ssl;
  (void)hook;
#endif
}

#if defined(MBEDTLS_SSL_DTLS_SRTP)
// The SRTP protection profile the handshake chose (MBEDTLS_TLS_SRTP_UNSET when none).
inline mbedtls_ssl_srtp_profile negotiatedSrtpProfile(const mbedtls_ssl_context* ssl) {
  mbedtls_dtls_srtp_info info;
  mbedtls_ssl_get_dtls_srtp_negotiation_result(ssl, &info);
#if MK_MBEDTLS_3
  return info.MBEDTLS_PRIVATE(chosen_dtls_srtp_profile);
#else
  return info.chosen_dtls_srtp_profile;
#endif
}
#endif

// The DER bytes of a parsed certificate.
inline const unsigned char* certDer(const mbedtls_x509_crt* crt, size_t* length) {
  *length = crt->raw.len;
  return crt->raw.p;
}

}  // namespace mk::rtc::tls
