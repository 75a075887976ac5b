// SPDX-License-Identifier: Apache-2.0
#include "base/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.hpp"

namespace {

// inet_diag's answer for one socket, and whether it came from a full socket.
// Half-open (request) and time-wait sockets report uid 0 whoever owned them,
// and carry no TCP_INFO: an answer without it has no owner to trust.
struct DiagAnswer {
  int error = 0;  // the kernel could not be asked
  bool found = false;
  bool isFullSocket = false;
  unsigned char state = 0;
  uid_t uid = 0;
};

// The four-tuple for one address family's ends.
template <typename Address>
void fillEnds(inet_diag_req_v2& request, in_port_t ourPort, in_port_t theirPort, const Address& ourAddress,
              const Address& theirAddress) {
  static_assert(sizeof(Address) <= sizeof request.id.idiag_src);
  request.id.idiag_sport = theirPort;
  request.id.idiag_dport = ourPort;
  std::memcpy(request.id.idiag_src, &theirAddress, sizeof theirAddress);
  std::memcpy(request.id.idiag_dst, &ourAddress, sizeof ourAddress);
}

// The connection as the other side sees it: its local address is our peer.
bool fillOtherSide(int fd, inet_diag_req_v2& request) {
  sockaddr_storage local{}, remote{};
  socklen_t localSize = sizeof local, remoteSize = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) return false;
  if (local.ss_family != remote.ss_family) return false;
  request.sdiag_family = static_cast<__u8>(local.ss_family);
  if (local.ss_family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
    fillEnds(request, ours.sin_port, theirs.sin_port, ours.sin_addr, theirs.sin_addr);
    return true;
  }
  if (local.ss_family == AF_INET6) {
    const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
    fillEnds(request, ours.sin6_port, theirs.sin6_port, ours.sin6_addr, theirs.sin6_addr);
    return true;
  }
  return false;
}

// A dual-stack listener ([::]) takes an IPv4 connection as an IPv6 socket
// with the v4-mapped addresses (::ffff:127.0.0.1): the same connection, asked
// for again as the IPv6 table knows it. False when it was not an IPv4 one.
bool askAsMapped(inet_diag_req_v2& request) {
  if (request.sdiag_family != AF_INET) return false;
  for (__be32* address : {request.id.idiag_src, request.id.idiag_dst}) {
    address[3] = address[0];
    address[2] = htonl(0xffff);
    address[1] = address[0] = 0;
  }
  request.sdiag_family = AF_INET6;
  return true;
}

bool isSameConnection(const inet_diag_sockid& asked, const inet_diag_sockid& answered) {
  return asked.idiag_sport == answered.idiag_sport && asked.idiag_dport == answered.idiag_dport &&
         std::memcmp(asked.idiag_src, answered.idiag_src, sizeof asked.idiag_src) == 0 &&
         std::memcmp(asked.idiag_dst, answered.idiag_dst, sizeof asked.idiag_dst) == 0;
}

// One exact lookup (not a dump) of the other side's socket.
DiagAnswer askKernel(const inet_diag_req_v2& request) {
  DiagAnswer answer;
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    answer.error = errno;
    return answer;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char buffer[1024];
  ssize_t size = -1;
  if (sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    size = recv(diag, buffer, sizeof buffer, 0);
  }
  if (size < 0) answer.error = errno;
  close(diag);
  if (size <= 0) return answer;
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
  auto left = static_cast<unsigned>(size);
  if (!NLMSG_OK(header, left) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return answer;
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return answer;
  const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // With no connection of that four-tuple the kernel answers for the listener.
  if (socketInfo->idiag_family != request.sdiag_family || !isSameConnection(request.id, socketInfo->id)) {
    return answer;
  }
  answer.found = true;
  answer.state = socketInfo->idiag_state;
  answer.uid = socketInfo->idiag_uid;
  auto attributesSize = static_cast<unsigned>(header->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (const auto* attribute =
           reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(socketInfo) + NLMSG_ALIGN(sizeof *socketInfo));
       RTA_OK(attribute, attributesSize); attribute = RTA_NEXT(attribute, attributesSize)) {
    if (attribute->rta_type == INET_DIAG_INFO) answer.isFullSocket = true;
  }
  return answer;
}

// 0.2 ms, doubling up to 10 ms: the last ACK is usually taken at once, and
// a listener whose queue is full keeps it waiting a while.
void pauseBriefly(long& micros) {
  const timespec pause{0, micros * 1000};
  nanosleep(&pause, nullptr);
  micros = micros >= 5000 ? 10000 : micros * 2;
}

}  // namespace

PeerOwner peerOwner(int fd, std::chrono::steady_clock::time_point until) {
  inet_diag_req_v2 request{};
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  request.idiag_states = ~0U;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!fillOtherSide(fd, request)) return {};
  long pause = 200;
  for (;;) {
    const DiagAnswer answer = askKernel(request);
    if (!answer.found && !answer.error && askAsMapped(request)) continue;
    if (!answer.found) return {PeerState::unknown, 0, answer.error};
    if (answer.isFullSocket) return {PeerState::owned, answer.uid};
    // Our handshake's last ACK not yet taken on the other side.
    if (answer.state != TCP_SYN_RECV) return {};
    if (steadyNow() >= until) return {PeerState::notYetSet, 0};
    pauseBriefly(pause);
  }
}
