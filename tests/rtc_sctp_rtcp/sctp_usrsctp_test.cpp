// usrsctp as an independent peer: over its AF_CONN transport (packets handed over in memory, no sockets),
// without its own threads, its timers driven by the same virtual milliseconds as our association.
#include <usrsctp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "sctp_test_util.h"

namespace mk::rtc::test {
namespace {

struct UsrMessage {
  uint16_t stream;
  uint32_t ppid;
  Bytes bytes;
};

// The usrsctp side of one test: its socket, what it sent and what it received.
struct UsrPeer {
  struct socket* sock = nullptr;      // connected (or accepted) socket
  struct socket* listener = nullptr;  // server role
  std::vector<Bytes> sent;
  std::vector<UsrMessage> received;
  Bytes partial;
  bool aborted = false;
  int notifications = 0;
  std::vector<uint16_t> shutdownEvents;  // SCTP_SHUTDOWN_EVENT, and SCTP_ASSOC_CHANGE with SCTP_SHUTDOWN_COMP
  bool commLost = false;                 // SCTP_ASSOC_CHANGE with SCTP_COMM_LOST: an abort
};

UsrPeer* gPeer = nullptr;
char gAddress;  // the AF_CONN address usrsctp hands back to conn_output

int connOutput(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  if (gPeer) gPeer->sent.emplace_back(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  return 0;
}

int receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
            void*) {
  if (!data) {  // the association went away
    if (gPeer) gPeer->aborted = true;
    return 1;
  }
  if (gPeer) {
    if (flags & MSG_NOTIFICATION) {
      ++gPeer->notifications;
      const auto* n = static_cast<const union sctp_notification*>(data);
      if (n->sn_header.sn_type == SCTP_SHUTDOWN_EVENT ||
          (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && n->sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP))
        gPeer->shutdownEvents.push_back(n->sn_header.sn_type);
      if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && n->sn_assoc_change.sac_state == SCTP_COMM_LOST)
        gPeer->commLost = true;
    } else {
      auto* p = static_cast<uint8_t*>(data);
      gPeer->partial.insert(gPeer->partial.end(), p, p + length);
      if (flags & MSG_EOR) {
        gPeer->received.push_back({info.rcv_sid, ntohl(info.rcv_ppid), std::move(gPeer->partial)});
        gPeer->partial.clear();
      }
    }
  }
  std::free(data);
  return 1;
}

class UsrsctpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    usrsctp_init_nothreads(0, connOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_register_address(&gAddress);
  }
  void TearDown() override {
    usrsctp_deregister_address(&gAddress);
    for (int i = 0; i < 1000 && usrsctp_finish() != 0; ++i) usrsctp_handle_timers(10);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new UsrsctpEnvironment);

// Each test gets its own port: a closed usrsctp socket may keep its port for a while.
uint16_t gPort = 5000;

sockaddr_conn connAddress() {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(gPort);
  a.sconn_addr = &gAddress;
  return a;
}

struct socket* makeSocket() {
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive, nullptr, 0, nullptr);
  if (!s) return nullptr;
  usrsctp_set_non_blocking(s, 1);
  const int buffer = 1 << 20;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const int one = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
  // Whole messages only: no partial delivery of a large message before it is complete.
  const uint32_t point = 1 << 19;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, &point, sizeof point);
  // Packets the size a browser makes over DTLS.
  sctp_paddrparams pp{};
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = 1200;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  for (uint16_t type : {uint16_t(SCTP_ASSOC_CHANGE), uint16_t(SCTP_SHUTDOWN_EVENT)}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sockaddr_conn local = connAddress();
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    usrsctp_close(s);
    return nullptr;
  }
  return s;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = uint8_t(r());
  return b;
}

class UsrsctpPeer : public ::testing::Test {
 protected:
  void SetUp() override { gPeer = &peer; }
  void TearDown() override {
    if (peer.sock) usrsctp_close(peer.sock);
    if (peer.listener) usrsctp_close(peer.listener);
    for (int i = 0; i < 200; ++i) step();
    gPeer = nullptr;
  }

  // One virtual millisecond: packets both ways, then both sides' timers.
  void step() {
    auto toOurs = std::move(peer.sent);
    peer.sent.clear();
    for (auto& p : toOurs) {
      const int rc = ours.input(p, now);
      EXPECT_EQ(rc, 0) << "our association refused a usrsctp packet";
    }
    auto toUsr = std::move(ours.sent);
    ours.sent.clear();
    for (auto& p : toUsr)
      if (!dropEvery || p[12] != 0 || ++counter % dropEvery != 0) usrsctp_conninput(&gAddress, p.data(), p.size(), 0);
    if (!peer.sock && peer.listener) {
      if (struct socket* s = usrsctp_accept(peer.listener, nullptr, nullptr)) {
        peer.sock = s;
        usrsctp_set_non_blocking(s, 1);
      }
    }
    usrsctp_handle_timers(1);
    mk::rtc::sctpTimers(ours.sctp, now);
    ++now;
  }
  template <class F>
  bool runUntil(F done, int limitMs = 120000) {
    for (int i = 0; i < limitMs; ++i) {
      if (done()) return true;
      step();
    }
    return done();
  }
  // Sends one message from usrsctp; large ones may need the window to open, so it retries while stepping.
  bool usrSend(uint16_t stream, uint32_t ppid, const Bytes& bytes) {
    sctp_sndinfo info{};
    info.snd_sid = stream;
    info.snd_ppid = htonl(ppid);
    info.snd_flags = SCTP_EOR;
    const uint8_t zero = 0;
    const void* data = bytes.empty() ? &zero : bytes.data();
    const size_t length = bytes.empty() ? 1 : bytes.size();
    return runUntil([&] {
      return usrsctp_sendv(peer.sock, data, length, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) ==
             ssize_t(length);
    });
  }
  bool established() { return ours.sctp->established() != 0 && peer.sock != nullptr; }

  // usrsctp connects as the browser does and opens "input"; our DCEP ACK is its first message.
  void connectAndOpen();
  void browserRole();

  UsrPeer peer;
  uint16_t port = ++gPort;
  Endpoint ours{false, port};
  int dropEvery = 0;  // drop every n-th of our DATA packets
  uint64_t counter = 0;
  uint64_t now = 2'000'000;
};

void UsrsctpPeer::connectAndOpen() {
  peer.sock = makeSocket();
  ASSERT_NE(peer.sock, nullptr);
  sockaddr_conn remote = connAddress();
  const int rc = usrsctp_connect(peer.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
  ASSERT_TRUE(runUntil([&] { return established(); }));

  // DCEP open from the usrsctp side; our ACK comes back on the same stream.
  ASSERT_TRUE(usrSend(0, kPpidDcep, dcepOpen("input")));
  ASSERT_TRUE(runUntil([&] { return !peer.received.empty(); }));
  EXPECT_EQ(ours.opened, std::vector<std::string>{"input"});
  EXPECT_EQ(ours.sctp->channelOpen(), 1u);
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0].stream, 0);
  EXPECT_EQ(peer.received[0].ppid, kPpidDcep);
  EXPECT_EQ(peer.received[0].bytes, Bytes{2});
}

void UsrsctpPeer::browserRole() {
  ASSERT_NO_FATAL_FAILURE(connectAndOpen());

  // usrsctp to us: text, a 200,000-byte binary message, an empty string, then text again.
  const Bytes big = pattern(200000, 42);
  ASSERT_TRUE(usrSend(0, kPpidString, bytesOf("hello")));
  ASSERT_TRUE(usrSend(0, kPpidBinary, big));
  ASSERT_TRUE(usrSend(0, kPpidStringEmpty, {}));
  ASSERT_TRUE(usrSend(0, kPpidString, bytesOf("after")));
  ASSERT_TRUE(runUntil([&] { return ours.messages.size() == 4; })) << ours.messages.size();
  EXPECT_EQ(ours.messages[0].bytes, bytesOf("hello"));
  EXPECT_EQ(ours.messages[1].bytes, big);
  EXPECT_TRUE(ours.messages[2].bytes.empty());
  EXPECT_EQ(ours.messages[3].bytes, bytesOf("after"));

  // Us to usrsctp on the outgoing channel: in order, PPID 51 (56 for the empty one).
  const Bytes reply = pattern(200000, 43);
  ASSERT_EQ(mk::rtc::sctpSendMessage(ours.sctp, reply.data(), reply.size()), 0);
  ASSERT_EQ(mk::rtc::sctpSendMessage(ours.sctp, nullptr, 0), 0);
  const Bytes tail = bytesOf("{\"type\":\"done\"}");
  ASSERT_EQ(mk::rtc::sctpSendMessage(ours.sctp, tail.data(), tail.size()), 0);
  ASSERT_TRUE(runUntil([&] { return peer.received.size() == 4; }));
  EXPECT_EQ(peer.received[1].ppid, kPpidString);
  EXPECT_EQ(peer.received[1].bytes, reply);
  EXPECT_EQ(peer.received[2].ppid, kPpidStringEmpty);
  EXPECT_EQ(peer.received[2].bytes, Bytes{0});
  EXPECT_EQ(peer.received[3].bytes, tail);
  for (const auto& m : peer.received) EXPECT_EQ(m.stream, 0);
  EXPECT_FALSE(peer.aborted);
}

TEST_F(UsrsctpPeer, BrowserRoleOpensChannelAndMessagesFlowBothWays) { browserRole(); }

// Every 9th DATA packet of ours is lost: we recover through usrsctp's gap reports and our retransmissions.
// (usrsctp's own retransmission timer did not follow the virtual milliseconds given to it, so only losses that
// our side repairs are made here.)
TEST_F(UsrsctpPeer, BrowserRoleOverALossyLink) {
  dropEvery = 9;
  browserRole();
  EXPECT_GT(ours.sctp->retransmissions(), 0u);
}

// Our shutdown right after a message: usrsctp gets the message, then the shutdown, and both ends close.
TEST_F(UsrsctpPeer, OurShutdownAfterALastMessageClosesBothEnds) {
  ASSERT_NO_FATAL_FAILURE(connectAndOpen());
  const Bytes last = bytesOf("direction-switched");
  ASSERT_EQ(mk::rtc::sctpSendMessage(ours.sctp, last.data(), last.size()), 0);
  mk::rtc::sctpShutdown(ours.sctp, now);
  ASSERT_TRUE(runUntil([&] { return ours.sctp->closed(); })) << "state " << int(ours.sctp->state());
  ASSERT_TRUE(runUntil([&] { return !peer.shutdownEvents.empty(); }));
  ASSERT_EQ(peer.received.size(), 2u);
  EXPECT_EQ(peer.received[1].bytes, last);
  EXPECT_FALSE(peer.commLost) << "a shutdown, not an abort";
}

TEST_F(UsrsctpPeer, OurClientRoleSetsUpWithUsrsctpListening) {
  Endpoint client{true, port};
  // The association under test is the client here; swap it in.
  std::swap(ours.sctp, client.sctp);
  ours.sctp->setUser(&ours);
  client.sctp->setUser(&client);
  peer.listener = makeSocket();
  ASSERT_NE(peer.listener, nullptr);
  ASSERT_EQ(usrsctp_listen(peer.listener, 1), 0);
  mk::rtc::sctpStart(ours.sctp, now);
  ASSERT_TRUE(runUntil([&] { return established(); }));
  EXPECT_EQ(ours.sctp->state(), mk::rtc::kSctpEstablished);

  // Our side plays the browser: it opens the channel, usrsctp's ACK is made by hand since usrsctp speaks no
  // DCEP itself.
  const Bytes open = dcepOpen("input");
  ASSERT_EQ(mk::rtc::sctpQueueMessage(ours.sctp, 0, kPpidDcep, open.data(), open.size()), 0);
  ASSERT_TRUE(runUntil([&] { return !peer.received.empty(); }));
  EXPECT_EQ(peer.received[0].bytes, open);
  ASSERT_TRUE(usrSend(0, kPpidDcep, Bytes{2}));
  ASSERT_TRUE(runUntil([&] { return ours.sctp->channelOpen() == 1; }));

  const Bytes up = pattern(200000, 7), down = pattern(200000, 8);
  ASSERT_EQ(mk::rtc::sctpSendMessage(ours.sctp, up.data(), up.size()), 0);
  ASSERT_TRUE(usrSend(0, kPpidBinary, down));
  ASSERT_TRUE(runUntil([&] { return peer.received.size() == 2 && ours.messages.size() == 1; }));
  EXPECT_EQ(peer.received[1].bytes, up);
  EXPECT_EQ(ours.messages[0].bytes, down);
}

}  // namespace
}  // namespace mk::rtc::test
