#pragma once
// When the packets of each video frame leave the host: a packet socket on one interface of the benchmark's
// network namespace sees every outgoing datagram with the kernel's time stamp; RTP packets of the video payload
// type are grouped by their RTP time stamp (the header is not encrypted). Times are on the steady clock, like
// the host's stage times. Needs CAP_NET_RAW (the benchmarks run as root in a namespace of their own).
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace mk::bench {

class RtpWireTimes {
 public:
  struct Frame {
    int64_t firstNs = 0, lastNs = 0;  // first and last packet of the frame on the wire
    int packets = 0;
    bool marked = false;  // its last packet (marker bit) went out
  };

  explicit RtpWireTimes(const std::string& interface = "lo") {
    // Only a socket for every protocol sees outgoing packets.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    if (fd_ < 0) {
      error_ = std::string("packet socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    const int on = 1;
    if (at.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      error_ = "packet socket on " + interface + ": " + std::strerror(errno);
      return;
    }
    // The kernel stamps packets with the real-time clock; the offset to the steady clock is read once.
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    offsetNs_ = ns(real) - ns(mono);
    thread_ = std::thread([this] { run(); });
  }
  ~RtpWireTimes() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RtpWireTimes(const RtpWireTimes&) = delete;
  RtpWireTimes& operator=(const RtpWireTimes&) = delete;

  const std::string& error() const { return error_; }
  // Only packets of this payload type count (the negotiated video type).
  void setPayloadType(int pt) { payloadType_ = pt; }

  std::optional<Frame> frame(uint32_t rtpTimestamp) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(rtpTimestamp);
    if (it == frames_.end()) return std::nullopt;
    return it->second;
  }
  // Frames whose last packet went out in [fromNs, toNs).
  int framesBetween(int64_t fromNs, int64_t toNs) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [ts, f] : frames_)
      if (f.marked && f.lastNs >= fromNs && f.lastNs < toNs) ++n;
    return n;
  }

 private:
  static int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

  void run() {
    uint8_t buf[2048];
    char control[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &m, 0);
      // Loopback shows each datagram twice; the outgoing copy is the moment of sending.
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP)) continue;
      int64_t at = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t{};
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          at = ns(t) - offsetNs_;
        }
      note(buf, size_t(n), at);
    }
  }

  void note(const uint8_t* p, size_t n, int64_t at) {
    if (n < sizeof(iphdr)) return;
    const auto* ip = reinterpret_cast<const iphdr*>(p);
    const size_t ihl = size_t(ip->ihl) * 4;
    if (ip->protocol != IPPROTO_UDP || n < ihl + sizeof(udphdr) + 12) return;
    const uint8_t* rtp = p + ihl + sizeof(udphdr);
    if ((rtp[0] >> 6) != 2 || (rtp[1] & 0x7F) != payloadType_) return;
    const bool marker = (rtp[1] & 0x80) != 0;
    const uint32_t ts = uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
    std::lock_guard lock(mutex_);
    Frame& f = frames_[ts];
    if (f.packets == 0) f.firstNs = at;
    f.lastNs = at;
    ++f.packets;
    f.marked = f.marked || marker;
    if (frames_.size() > 20000) frames_.erase(frames_.begin());
  }

  int fd_ = -1;
  std::string error_;
  int64_t offsetNs_ = 0;
  std::atomic<int> payloadType_{-1};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<uint32_t, Frame> frames_;
  std::thread thread_;
};

}  // namespace mk::bench
