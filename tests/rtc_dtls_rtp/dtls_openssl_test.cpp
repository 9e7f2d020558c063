// The DTLS endpoint against the real `openssl s_client` over UDP on 127.0.0.1: handshake with the SRTP
// profile, the exported keying material on both sides, fragmented ClientHellos, and a wrong fingerprint.
// A real-socket smoke test: the small loop below waits on the socket with the endpoint's deadlines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "test_process.h"
#include "dtls_test_client.h"
#include "rtc/dtls_endpoint.h"
#include "test_support.h"

namespace mk::rtc {
namespace {

// This monotonic clock is the one time base of the test: its values go into handleInput(),
// handleTimeout() and read(), and the loop compares them with nextDeadlineMs(), so a second clock
// must not be mixed in.
uint64_t steadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Walks the records of one datagram. A DTLS record header is 13 bytes and a handshake header 12,
// so the bound of 25 keeps every index up to hs[11] inside the datagram. The walk moves on by at
// least 13 bytes even for a record of length zero, and a length that points past the end just ends
// the loop.
bool carriesHelloFragment(const uint8_t* d, size_t n) {
  for (size_t off = 0; off + 25 <= n;) {
    const size_t len = (size_t(d[off + 11]) << 8) | d[off + 12];
    const uint8_t* hs = d + off + 13;
    // Content type 22 is handshake and message type 1 is ClientHello. Both epoch bytes must be
    // zero because records of later epochs are encrypted, and their bytes can't be read as a
    // handshake header.
    if (d[off] == 22 && d[off + 3] == 0 && d[off + 4] == 0 && hs[0] == 1) {
      const uint32_t total = (uint32_t(hs[1]) << 16) | (uint32_t(hs[2]) << 8) | hs[3];
      const uint32_t flen = (uint32_t(hs[9]) << 16) | (uint32_t(hs[10]) << 8) | hs[11];
      // A whole message has a fragment length equal to its total length. With a total of 200 and a
      // fragment length of 90, this record is one piece of several.
      if (flen != total) return true;
    }
    off += 13 + len;
  }
  return false;
}

// One run of the handshake. extraArgs go to the end of the s_client command line. expectFragments
// covers both sources of fragments: those openssl makes itself and those the test makes from cuts.
struct PeerCase {
  const char* name;
  std::vector<std::string> extraArgs;
  std::vector<uint32_t> cuts;  // split the hello ourselves at these offsets
  bool wrongFingerprint;
  bool expectFragments;
};

class DtlsOpenSsl : public ::testing::TestWithParam<PeerCase> {
 protected:
  // One key and certificate serve the whole suite, since the cases differ in the hello and the
  // fingerprint but not in the peer's identity.
  static void SetUpTestSuite() {
    dir_ = new mk::test::TempDir();
    const std::string key = (*dir_ / "peer.key").string(), cert = (*dir_ / "peer.pem").string();
    mk::test::runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=peer"});
    const std::string fp = mk::test::runTool({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    // openssl prints a label, an equals sign and then the digest. The text after the sign is
    // taken, and the length limit keeps the line end out of it.
    peerFingerprint_ = fp.substr(fp.find('=') + 1, kFingerprintTextLength);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static mk::test::TempDir* dir_;
  static std::string peerFingerprint_;
};
mk::test::TempDir* DtlsOpenSsl::dir_ = nullptr;
std::string DtlsOpenSsl::peerFingerprint_;

TEST_P(DtlsOpenSsl, Handshake) {
  const PeerCase& c = GetParam();
  auto ep = DtlsEndpoint::create();
  ASSERT_TRUE(ep);
  // The wrong fingerprint is a real one from a fresh identity, so start() still accepts it and the
  // mismatch comes up during the handshake.
  ASSERT_EQ(ep->start(true, c.wrongFingerprint ? DtlsIdentity::create()->fingerprint() : peerFingerprint_), 0);

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port. getsockname() reads it back for
  // the -connect argument.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t alen = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &alen);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  // The client presents the suite's certificate, which is what the endpoint compares with the
  // fingerprint given to start(). The 60 exported bytes are two 16-byte keys and two 14-byte salts
  // for this SRTP profile.
  std::vector<std::string> argv = {"openssl", "s_client", "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80",
                                   "-connect", "127.0.0.1:" + port, "-cert", (*dir_ / "peer.pem").string(),
                                   "-key", (*dir_ / "peer.key").string(), "-keymatexport", "EXTRACTOR-dtls_srtp",
                                   "-keymatexportlen", "60"};
  argv.insert(argv.end(), c.extraArgs.begin(), c.extraArgs.end());
  // s_client quits when its standard input ends, hence the pipe. The case name keeps the output
  // files apart in the shared directory.
  mk::test::ChildProcess peer(argv, {.output = (*dir_ / (std::string(c.name) + ".out")).string(), .truncate = true,
                                     .stdinPipe = true});

  DtlsSrtpKeys keys;
  std::vector<int> results;
  bool sawFragments = false;
  sockaddr_in from{};
  socklen_t fromLen = 0;
  const uint64_t giveUp = steadyMs() + 20000;
  std::string out;
  // Ends the loop on an error result, or once both sides are finished. handshakeDone() alone is
  // not enough, because the peer may not have printed its keying material yet. The call also
  // refreshes `out`, which the checks after the loop read.
  auto done = [&] {
    if (!results.empty() && results.back() < 0) return true;
    out = peer.output();
    return ep->handshakeDone() && out.find("Keying material: ") != std::string::npos;
  };
  while (!done() && steadyMs() < giveUp && peer.running()) {
    uint64_t now = steadyMs();
    const uint64_t deadline = ep->nextDeadlineMs();
    // Waiting 50 ms at most lets the loop look at the peer's output and exit even when no packet
    // comes. A deadline 20 ms away gives a wait of 20, one 400 ms away gives 50, and one already
    // past gives 0.
    int wait = 50;
    if (deadline != DtlsEndpoint::kNoDeadline) wait = deadline <= now ? 0 : int(std::min<uint64_t>(50, deadline - now));
    pollfd pfd{sock, POLLIN, 0};
    if (::poll(&pfd, 1, wait) > 0) {
      uint8_t buf[4096];
      sockaddr_in src{};
      socklen_t slen = sizeof src;
      const ssize_t n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &slen);
      if (n > 0) {
        // The client's port is not known before its first datagram, so replies go to wherever the
        // latest one came from.
        from = src;
        fromLen = slen;
        sawFragments = sawFragments || carriesHelloFragment(buf, size_t(n));
        std::vector<std::vector<uint8_t>> pieces{{buf, buf + n}};
        // Hellos that openssl has already fragmented pass through untouched, since
        // splitClientHello() expects a whole message in one record. The resulting pieces go to the
        // endpoint one by one, as if each had come in its own datagram.
        if (!c.cuts.empty() && test::isClientHello({buf, size_t(n)}) && !carriesHelloFragment(buf, size_t(n))) {
          pieces = test::splitClientHello({buf, size_t(n)}, c.cuts);
          sawFragments = true;
        }
        for (auto& p : pieces) {
          const int rc = ep->handleInput(steadyMs(), p, keys);
          if (rc != 0) results.push_back(rc);
          // The contents don't matter here; reading until nothing is left just empties the
          // endpoint.
          if (rc == kDtlsAppData) {
            uint8_t app[2048];
            while (ep->read(steadyMs(), app, sizeof app) > 0) {
            }
          }
        }
      }
    }
    // Runs on each pass and not just when poll() timed out, so a steady flow of packets can't hold
    // back a retransmission. Datagrams queued by this call or by handleInput() go out right below.
    const int rc = ep->handleTimeout(steadyMs(), keys);
    if (rc != 0) results.push_back(rc);
    while (ep->hasTransmit()) {
      auto d = ep->frontTransmit();
      ::sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      ep->popTransmit();
    }
  }
  ::close(sock);
  EXPECT_EQ(sawFragments, c.expectFragments);
  // The mismatch must be the last result, with no connected result before it. There are no shared
  // keys to compare, so the case ends here.
  if (c.wrongFingerprint) {
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), kDtlsFingerprintMismatch);
    EXPECT_EQ(std::count(results.begin(), results.end(), int(kDtlsConnected)), 0);
    EXPECT_FALSE(ep->handshakeDone());
    return;
  }
  ASSERT_TRUE(ep->handshakeDone()) << out;
  EXPECT_EQ(std::count(results.begin(), results.end(), int(kDtlsConnected)), 1);
  EXPECT_NE(out.find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos) << out;
  EXPECT_NE(out.find("ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Keying material: ([0-9A-Fa-f]+)"))) << out;
  std::string ours;
  char hex[3];
  // Two digits and the terminator fill the three bytes of `hex`. Both strings end up in upper
  // case, so the comparison doesn't depend on the digit case openssl prints.
  for (uint8_t b : keys.material) {
    snprintf(hex, sizeof hex, "%02X", b);
    ours += hex;
  }
  std::string theirs = m[1].str();
  std::transform(theirs.begin(), theirs.end(), theirs.begin(), ::toupper);
  EXPECT_EQ(theirs, ours);
}

// A cut at 90 gives fragments 0 to 90 and 90 to the end; cuts at 30, 31 and 150 include a fragment
// of a single byte. In the large hello case the long cipher list outgrows an MTU of 256, so
// openssl does the fragmenting and cuts stays empty.
INSTANTIATE_TEST_SUITE_P(
    Peers, DtlsOpenSsl,
    ::testing::Values(PeerCase{"whole_hello", {}, {}, false, false},
                      PeerCase{"hello_split_in_two", {}, {90}, false, true},
                      PeerCase{"hello_split_in_four", {}, {30, 31, 150}, false, true},
                      PeerCase{"openssl_fragments_large_hello", {"-mtu", "256", "-cipher", "ALL:@SECLEVEL=0"}, {},
                               false, true},
                      PeerCase{"wrong_fingerprint", {}, {}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mk::rtc
