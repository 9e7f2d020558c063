#pragma once
// The few mbedTLS calls of the DTLS endpoint that differ between the 2.28 LTS (Debian's) and 3.x.
#include <mbedtls/version.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

#include "rtc/dtls_random.h"

namespace mk::rtc::compat {

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
inline void confOnlyTls12(mbedtls_ssl_config* conf) {
  mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
  mbedtls_ssl_conf_max_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
}
inline void confP256Sha256(mbedtls_ssl_config* conf) {
  static const uint16_t groups[] = {MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1, MBEDTLS_SSL_IANA_TLS_GROUP_NONE};
  static const uint16_t sigAlgs[] = {MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256, MBEDTLS_TLS1_3_SIG_NONE};
  mbedtls_ssl_conf_groups(conf, groups);
  mbedtls_ssl_conf_sig_algs(conf, sigAlgs);
}
inline uint16_t chosenSrtpProfile(const mbedtls_ssl_context* ssl) {
  mbedtls_dtls_srtp_info info;
  mbedtls_ssl_get_dtls_srtp_negotiation_result(ssl, &info);
  return info.MBEDTLS_PRIVATE(chosen_dtls_srtp_profile);
}
inline int parseKey(mbedtls_pk_context* pk, const unsigned char* der, size_t len) {
  return mbedtls_pk_parse_key(pk, der, len, nullptr, 0, dtlsRandom, nullptr);
}
inline int setSerial(mbedtls_x509write_cert* crt, const unsigned char* serial, size_t len) {
  return mbedtls_x509write_crt_set_serial_raw(crt, const_cast<unsigned char*>(serial), len);
}
#else
inline void confOnlyTls12(mbedtls_ssl_config* conf) {
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
}
inline void confP256Sha256(mbedtls_ssl_config* conf) {
  static const mbedtls_ecp_group_id curves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};
  static const int hashes[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_NONE};
  mbedtls_ssl_conf_curves(conf, curves);
  mbedtls_ssl_conf_sig_hashes(conf, hashes);
}
inline uint16_t chosenSrtpProfile(const mbedtls_ssl_context* ssl) {
  mbedtls_dtls_srtp_info info;
  mbedtls_ssl_get_dtls_srtp_negotiation_result(ssl, &info);
  return info.chosen_dtls_srtp_profile;
}
inline int parseKey(mbedtls_pk_context* pk, const unsigned char* der, size_t len) {
  return mbedtls_pk_parse_key(pk, der, len, nullptr, 0);
}
inline int setSerial(mbedtls_x509write_cert* crt, const unsigned char* serial, size_t len) {
  mbedtls_mpi mpi;
  mbedtls_mpi_init(&mpi);
  int rc = mbedtls_mpi_read_binary(&mpi, serial, len);
  if (rc == 0) rc = mbedtls_x509write_crt_set_serial(crt, &mpi);
  mbedtls_mpi_free(&mpi);
  return rc;
}
#endif

}  // namespace mk::rtc::compat
