// The DTLS endpoint against an in-memory mbedTLS client in virtual time: handshakes (whole and fragmented
// ClientHellos, lost flights), the fingerprint check, key export and application data.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>

#include "dtls_test_client.h"
#include "rtc/dtls_endpoint.h"

namespace mk::rtc {
namespace {

using Datagram = std::vector<uint8_t>;

// Moves datagrams between the endpoint and the client; time only moves to the next deadline of either side.
struct Link {
  // Both peers are held by reference, so they must outlive the link; the tests declare them first.
  Link(DtlsEndpoint& s, test::DtlsTestClient& c) : server(s), client(c) {}
  DtlsEndpoint& server;
  test::DtlsTestClient& client;
  uint64_t now = 5000;
  // Maps one client datagram to the list the server gets, so a test can split, repeat or reorder
  // it. The default passes it through unchanged.
  std::function<std::vector<Datagram>(const Datagram&)> toServer = [](const Datagram& d) {
    return std::vector<Datagram>{d};
  };
  // Returning true discards a server datagram after it has left the server's queue, as a lossy
  // network would.
  std::function<bool(const Datagram&)> dropToClient = [](const Datagram&) { return false; };
  DtlsSrtpKeys keys;
  std::vector<int> results;  // every nonzero result of the endpoint
  std::vector<std::string> appData;

  // Zero results are not recorded. On application data the endpoint is read until it returns zero
  // or less, so several waiting messages end up as separate appData entries.
  void note(int rc) {
    if (rc != 0) results.push_back(rc);
    if (rc == kDtlsAppData) {
      uint8_t buf[2048];
      for (int n; (n = server.read(now, buf, sizeof buf)) > 0;) appData.emplace_back(buf, buf + n);
    }
  }
  // One exchange at a fixed time: client output goes to the server, then the server's queue goes
  // to the client. It returns true if either side produced a datagram, even a dropped one, so
  // callers loop until both are quiet.
  bool moveOnce() {
    bool moved = false;
    client.step(now);
    for (auto& d : client.takeOutput()) {
      moved = true;
      for (auto& piece : toServer(d)) note(server.handleInput(now, piece, keys));
    }
    while (server.hasTransmit()) {
      auto d = server.frontTransmit();
      // The bytes are copied before popTransmit, so delivery does not depend on the queue entry
      // that is about to go away.
      Datagram copy(d.begin(), d.end());
      server.popTransmit();
      moved = true;
      if (!dropToClient(copy)) client.deliver(copy);
    }
    return moved;
  }
  bool failed() const {
    return std::any_of(results.begin(), results.end(), [](int r) { return r < 0; });
  }
  bool connected() const { return std::count(results.begin(), results.end(), int(kDtlsConnected)) > 0; }
  // Runs until both sides are done, a failure, or `limitMs` of virtual time.
  bool run(uint64_t limitMs = 60000) {
    const uint64_t end = now + limitMs;
    while (now <= end) {
      while (moveOnce()) {
      }
      // A negative result ends the run early, since waiting for more timers would not help. The
      // return value is still the real state of both handshakes.
      if ((client.done() && server.handshakeDone()) || failed()) return client.done() && server.handshakeDone();
      const uint64_t next = std::min(server.nextDeadlineMs(), client.nextDeadlineMs());
      // UINT64_MAX from both sides means no timer is pending, and with no datagram moving either,
      // nothing can change any more.
      if (next == UINT64_MAX) return false;
      // Time moves by at least 1 ms, so an overdue deadline cannot stall the loop. At 5000, a
      // deadline of 5250 gives 5250, while one of 4990 gives 5001.
      now = std::max(now + 1, next);
      // Only the server needs an explicit timeout call; the client sees the new time through
      // step() in the next moveOnce.
      note(server.handleTimeout(now, keys));
    }
    return false;
  }
};

struct Endpoints {
  std::unique_ptr<DtlsEndpoint> server = DtlsEndpoint::create();
  test::DtlsTestClient client;
};

// One way to deliver a ClientHello. Cuts {40, 90} make three pieces with indexes 0 to 2, and order
// {2, 1, 0} sends the last one first. Empty cuts leave the datagram whole.
struct HelloSplit {
  const char* name;
  std::vector<uint32_t> cuts;
  std::vector<size_t> order;  // delivery order of the pieces (empty: as cut)
  bool duplicateFirst;
};

class DtlsHandshake : public ::testing::TestWithParam<HelloSplit> {};

TEST_P(DtlsHandshake, CompletesAndBothSidesExportTheSameKeys) {
  const HelloSplit& split = GetParam();
  Endpoints e;
  ASSERT_TRUE(e.server);
  ASSERT_EQ(e.server->start(true, e.client.fingerprint()), 0);
  Link link(*e.server, e.client);
  link.toServer = [&](const Datagram& d) {
    // The hook sees all client traffic, so datagrams other than a ClientHello pass through
    // untouched.
    if (split.cuts.empty() || !test::isClientHello(d)) return std::vector<Datagram>{d};
    auto pieces = test::splitClientHello(d, split.cuts);
    std::vector<Datagram> out;
    // The extra copy goes ahead of the normal sequence: with one cut the server receives pieces 0,
    // 0, 1.
    if (split.duplicateFirst) out.push_back(pieces[0]);
    if (split.order.empty()) {
      out.insert(out.end(), pieces.begin(), pieces.end());
    } else {
      for (size_t i : split.order) out.push_back(pieces[i]);
    }
    return out;
  };
  ASSERT_TRUE(link.run());
  // Repeated or reordered pieces must not make the endpoint report the connection more than once.
  EXPECT_EQ(std::count(link.results.begin(), link.results.end(), int(kDtlsConnected)), 1);
  const auto clientKeys = e.client.exported();
  // The 60 bytes are client key (0 to 15), server key (16 to 31), client salt (32 to 45) and
  // server salt (46 to 59). The offsets 16, 46, 0 and 32 in the checks below follow from this
  // layout.
  ASSERT_EQ(clientKeys.size(), 60u);
  EXPECT_TRUE(std::equal(clientKeys.begin(), clientKeys.end(), link.keys.material));
  EXPECT_EQ(link.keys.profile, kSrtpAes128CmHmacSha1_80);
  // Outbound is the server's write key and salt; inbound the client's.
  EXPECT_TRUE(std::equal(link.keys.outbound, link.keys.outbound + 16, clientKeys.begin() + 16));
  EXPECT_TRUE(std::equal(link.keys.outbound + 16, link.keys.outbound + 30, clientKeys.begin() + 46));
  EXPECT_TRUE(std::equal(link.keys.inbound, link.keys.inbound + 16, clientKeys.begin()));
  EXPECT_TRUE(std::equal(link.keys.inbound + 16, link.keys.inbound + 30, clientKeys.begin() + 32));
}

INSTANTIATE_TEST_SUITE_P(
    Hellos, DtlsHandshake,
    ::testing::Values(HelloSplit{"whole", {}, {}, false}, HelloSplit{"two_fragments", {100}, {}, false},
                      HelloSplit{"three_fragments_reversed", {40, 90}, {2, 1, 0}, false},
                      HelloSplit{"one_byte_pieces_at_ends", {1, 120}, {}, false},
                      HelloSplit{"duplicated_fragment", {60}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DtlsEndpoint, FingerprintComparisonIgnoresCaseButNotFormat) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> expected;
    int result;
  };
  // Each function turns the client's real fingerprint into the one the server is told to expect;
  // the result is what the handshake must then end with.
  const Case cases[] = {
      {"exact", [](std::string f) { return f; }, kDtlsConnected},
      {"lower_case", [](std::string f) { std::transform(f.begin(), f.end(), f.begin(), ::tolower); return f; },
       kDtlsConnected},
      {"dashes", [](std::string f) { std::replace(f.begin(), f.end(), ':', '-'); return f; },
       kDtlsFingerprintMismatch},
      {"other_certificate", [](std::string) { return DtlsIdentity::create()->fingerprint(); },
       kDtlsFingerprintMismatch},
      {"none_expected", [](std::string) { return std::string(); }, kDtlsFingerprintMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints e;
    ASSERT_EQ(e.server->start(true, c.expected(e.client.fingerprint())), 0);
    Link link(*e.server, e.client);
    // The return value is ignored because the mismatch cases are meant to fail; the checks use the
    // recorded results instead.
    link.run();
    ASSERT_FALSE(link.results.empty());
    EXPECT_EQ(link.results.back(), c.result);
    EXPECT_EQ(link.connected(), c.result == kDtlsConnected);
    if (c.result < 0) {
      EXPECT_TRUE(e.server->failed());
      EXPECT_FALSE(e.server->handshakeDone());
      // A failed endpoint takes nothing more.
      Datagram any{23, 254, 253, 0, 1};
      EXPECT_EQ(e.server->handleInput(link.now, any, link.keys), kDtlsNotStarted);
    }
  }
}

TEST(DtlsEndpoint, ClientWithoutCertificateIsRefused) {
  auto server = DtlsEndpoint::create();
  // The false argument makes a client that presents no certificate, which must give its own result
  // code, distinct from a fingerprint mismatch.
  test::DtlsTestClient client(false);
  ASSERT_EQ(server->start(true, client.fingerprint()), 0);
  Link link(*server, client);
  link.run();
  ASSERT_FALSE(link.results.empty());
  EXPECT_EQ(link.results.back(), kDtlsNoPeerCertificate);
  EXPECT_FALSE(link.connected());
}

TEST(DtlsEndpoint, ClientRoleIsRefused) {
  auto server = DtlsEndpoint::create();
  // The first argument selects the role; the other tests pass true. A refused start must also
  // leave the endpoint unstarted.
  EXPECT_EQ(server->start(false, "AA"), -1);
  EXPECT_FALSE(server->started());
}

TEST(DtlsEndpoint, LostFlightIsRetransmittedOnTheEndpointsOwnTimer) {
  // The client waits 2 s before it retries, so only the endpoint's timer (250 ms, doubling) can recover.
  struct Case {
    const char* name;
    int lostServerDatagrams;
    uint64_t earliestMs;
  };
  // The timer fires after 250 ms and then after another 500 ms, so losing two sends puts recovery
  // at 250 + 500 = 750 ms. This relies on the first flight fitting in one datagram; with two, both
  // drops would hit the first send.
  for (const Case c : {Case{"first_datagram_lost", 1, 250}, Case{"first_flight_and_resend_lost", 2, 750}}) {
    SCOPED_TRACE(c.name);
    auto server = DtlsEndpoint::create();
    test::DtlsTestClient client(true, 2000);
    ASSERT_EQ(server->start(true, client.fingerprint()), 0);
    Link link(*server, client);
    int sent = 0;
    link.dropToClient = [&](const Datagram&) {
      // The counter rises with each server datagram, so exactly the first lostServerDatagrams are
      // dropped and later ones arrive.
      return sent++ < c.lostServerDatagrams;
    };
    const uint64_t start = link.now;
    ASSERT_TRUE(link.run());
    EXPECT_TRUE(link.connected());
    EXPECT_GE(link.now - start, c.earliestMs);
    // Finishing before 2000 ms shows that the client's own retry played no part.
    EXPECT_LT(link.now - start, 2000u);
  }
}

TEST(DtlsEndpoint, ApplicationDataBothWays) {
  Endpoints e;
  ASSERT_EQ(e.server->start(true, e.client.fingerprint()), 0);
  Link link(*e.server, e.client);
  ASSERT_TRUE(link.run());
  ASSERT_GT(e.client.write("hello host"), 0);
  // No timer is needed once connected, so the data is moved at the current time without another
  // run().
  while (link.moveOnce()) {
  }
  ASSERT_EQ(link.appData.size(), 1u);
  EXPECT_EQ(link.appData[0], "hello host");
  const std::string reply = "hello browser";
  EXPECT_EQ(e.server->write(link.now, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
            int(reply.size()));
  while (link.moveOnce()) {
  }
  ASSERT_EQ(e.client.received.size(), 1u);
  EXPECT_EQ(e.client.received[0], reply);
  // Above the datagram budget the write is refused and the endpoint stays usable.
  std::vector<uint8_t> big(1501, 'x');
  // An oversized write returns -1 as a refusal of that call only; the failed() and flush() checks
  // confirm that the session was not torn down.
  EXPECT_EQ(e.server->write(link.now, big.data(), big.size()), -1);
  EXPECT_FALSE(e.server->failed());
  EXPECT_EQ(e.server->flush(link.now), 1);
}

// Captures the client's first ClientHello without feeding the server.
Datagram firstClientHello(test::DtlsTestClient& client) {
  // The hello is taken out of the client here, so the server sees only what the test passes to
  // handleInput, and the test controls each piece.
  client.step(1000);
  auto out = client.takeOutput();
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(test::isClientHello(out.at(0)));
  // EXPECT does not stop the function when the list is empty, so at() is used to throw instead of
  // reading out of bounds.
  return out.at(0);
}

TEST(DtlsEndpoint, FragmentClaimingOversizedHelloIsDropped) {
  Endpoints e;
  ASSERT_EQ(e.server->start(true, e.client.fingerprint()), 0);
  auto pieces = test::splitClientHello(firstClientHello(e.client), {80});
  // Claim a 9,000-byte message.
  Datagram bad = pieces[0];
  // Bytes 14 to 16 hold the handshake message length, big-endian, after the 13-byte record header
  // and the type byte. 9000 is 0x2328, so they become 0x00, 0x23, 0x28.
  bad[14] = uint8_t(9000 >> 16);
  bad[15] = uint8_t(9000 >> 8);
  bad[16] = uint8_t(9000 & 0xFF);
  DtlsSrtpKeys keys;
  EXPECT_EQ(e.server->handleInput(1000, bad, keys), kDtlsNothing);
  EXPECT_FALSE(e.server->hasTransmit());
  EXPECT_FALSE(e.server->hasQueuedInput());
  // The genuine pieces still complete the hello: the server answers with its flight.
  EXPECT_EQ(e.server->handleInput(1000, pieces[0], keys), kDtlsNothing);
  EXPECT_FALSE(e.server->hasTransmit());
  // The call that completes the hello also returns kDtlsNothing; the answer shows up only as
  // queued output.
  EXPECT_EQ(e.server->handleInput(1000, pieces[1], keys), kDtlsNothing);
  EXPECT_TRUE(e.server->hasTransmit());
}

TEST(DtlsEndpoint, FragmentOfAnotherHelloRestartsReassembly) {
  Endpoints e;
  ASSERT_EQ(e.server->start(true, e.client.fingerprint()), 0);
  auto pieces = test::splitClientHello(firstClientHello(e.client), {50});
  Datagram other = pieces[0];
  // Bytes 17 and 18 are the handshake message sequence, so this piece claims to belong to message
  // 7.
  other[17] = 0;
  other[18] = 7;  // another message sequence
  DtlsSrtpKeys keys;
  EXPECT_EQ(e.server->handleInput(1000, pieces[0], keys), kDtlsNothing);
  EXPECT_EQ(e.server->handleInput(1000, other, keys), kDtlsNothing);
  // The first half was thrown away, so the second half alone completes nothing.
  EXPECT_EQ(e.server->handleInput(1000, pieces[1], keys), kDtlsNothing);
  EXPECT_FALSE(e.server->hasTransmit());
  // Sent again whole, the hello reassembles and gets an answer.
  EXPECT_EQ(e.server->handleInput(1000, pieces[0], keys), kDtlsNothing);
  // Only the first half was resent. The second half, which arrived after the restart, was kept, so
  // the two complete the hello in reverse order.
  EXPECT_TRUE(e.server->hasTransmit());
}

TEST(DtlsEndpoint, RetransmittedFragmentedHelloIsAnsweredOnceAndHandshakeCompletes) {
  Endpoints e;
  ASSERT_EQ(e.server->start(true, e.client.fingerprint()), 0);
  const Datagram hello = firstClientHello(e.client);
  auto pieces = test::splitClientHello(hello, {70});
  DtlsSrtpKeys keys;
  for (auto& p : pieces) e.server->handleInput(1000, p, keys);
  size_t firstFlight = 0;
  // The datagrams are saved as well as counted, because the client has not seen them yet and needs
  // them to finish the handshake below.
  std::vector<Datagram> flight;
  while (e.server->hasTransmit()) {
    auto d = e.server->frontTransmit();
    flight.emplace_back(d.begin(), d.end());
    e.server->popTransmit();
    ++firstFlight;
  }
  ASSERT_GT(firstFlight, 0u);
  // The client's retransmission (new record numbers) draws the previous flight once more, not twice.
  auto again = test::splitClientHello(hello, {70});
  // Byte 10 is the low byte of the record sequence number. Raising it by 10 makes the records look
  // new to replay detection, while the unchanged message sequence still marks the hello as a
  // retransmission.
  for (size_t i = 0; i < again.size(); ++i) again[i][10] = uint8_t(again[i][10] + 10);
  // handleTimeout is not called in between, so the output counted next is caused by the repeated
  // hello and not by the timer.
  for (auto& p : again) e.server->handleInput(1100, p, keys);
  size_t resent = 0;
  while (e.server->hasTransmit()) {
    e.server->popTransmit();
    ++resent;
  }
  EXPECT_EQ(resent, firstFlight);
  // The handshake then completes normally from the first flight.
  Link link(*e.server, e.client);
  // This continues from the 1000 and 1100 used above; the link's default of 5000 would jump far
  // past the resend timer.
  link.now = 1200;
  for (auto& d : flight) e.client.deliver(d);
  EXPECT_TRUE(link.run());
  EXPECT_TRUE(link.connected());
}

TEST(DtlsIdentity, CertificateHasTheExpectedShape) {
  auto id = DtlsIdentity::create();
  ASSERT_TRUE(id);
  const auto der = id->der();
  const unsigned char* p = der.data();
  // d2i_X509 advances the pointer it is given, so p is a separate copy of the start. The returned
  // certificate belongs to the test and is freed after the digest.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_version(x), 2);  // v3
  EXPECT_EQ(X509_get_ext_count(x), 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "KiteRTC");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  ASN1_TIME* before = ASN1_TIME_new();
  ASN1_TIME* after = ASN1_TIME_new();
  // The validity is fixed and does not depend on the clock. In this two-digit-year form, 00 to 49
  // mean 20xx, so 49 is the last year before the meaning wraps to 19xx.
  ASN1_TIME_set_string(before, "200101000000Z");
  ASN1_TIME_set_string(after, "491231235959Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), before), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), after), 0);
  ASN1_TIME_free(before);
  ASN1_TIME_free(after);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  ASSERT_GT(serial->length, 0);
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // positive
  // An odd first byte cannot be zero, so the serial has no leading zero byte. Below 0x80 the sign
  // bit is clear too, so DER needs no padding byte: 0x01 and 0x7F pass, 0x00 and 0x80 do not.
  EXPECT_EQ(serial->data[0] & 1, 1);
  EXPECT_LT(serial->data[0], 0x80);
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  // Checking the signature with the certificate's own key proves self-signing; matching subject
  // and issuer names alone would not.
  EXPECT_EQ(X509_verify(x, key), 1);  // self-signed
  unsigned char md[32];
  unsigned int mdLen = 0;
  X509_digest(x, EVP_sha256(), md, &mdLen);
  X509_free(x);
  EXPECT_EQ(sha256FingerprintText({md, 0}).size(), kFingerprintTextLength);
  std::string expected;
  char hex[4];
  for (unsigned i = 0; i < mdLen; ++i) {
    // The colon goes before each byte but the first, so 32 bytes give 64 digits and 31 colons, 95
    // characters. A piece is at most three characters plus the terminator, which fills hex
    // exactly.
    snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    expected += hex;
  }
  EXPECT_EQ(id->fingerprint(), expected);
  // Each identity is fresh.
  EXPECT_NE(DtlsIdentity::create()->fingerprint(), id->fingerprint());
}

}  // namespace
}  // namespace mk::rtc
