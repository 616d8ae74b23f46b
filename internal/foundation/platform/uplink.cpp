/*
 * Reads kernel network tables by sending one rtnetlink dump request per call on a socket of its
 * own. Dump runs the exchange and hands each message to a visitor, which filters it, walks its
 * attributes and appends a record to the caller's list. No state is kept between calls, so two
 * lists may describe different moments; their records are matched by interface index. When a dump
 * fails, the records gathered so far are dropped and only the error is returned.
 */
#include "internal/foundation/platform/uplink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "internal/foundation/platform/fd.h"

namespace tolv::platform {

namespace {

// One dump request; every message of the answer goes to visit.
base::Error Dump(const base::Context& ctx, uint16_t type, uint8_t family,
                 const std::function<void(const nlmsghdr*)>& visit) {
  // Non-blocking, so that a recv with nothing to read returns EAGAIN to the loop instead of
  // waiting past the context's end.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return base::SysErr("socket netlink", errno);
  UniqueFd owned(fd);
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.g.rtgen_family = family;
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0)
    return base::SysErr("netlink send", errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (ctx.done()) return ctx.err();
    int wait_ms = 100;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now());
      // Waits at most 100 ms at a time, so that a cancelled context is noticed soon. With 5 s left
      // this gives 100, with 30 ms left 30, and with the deadline past 0, never a negative value,
      // which poll would take as no limit.
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("netlink poll", errno);
    }
    if (r == 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::SysErr("netlink recv", errno);
    }
    int len = static_cast<int>(n);
    // One datagram can carry many messages; NLMSG_NEXT lowers len as it advances, and NLMSG_OK
    // stops before a message that does not fit in the rest.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      // An answer may span several datagrams, so the end of one is not the end of the dump; this
      // message is.
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        // The kernel reports a negative errno, so -1 is turned back into 1 (EPERM).
        return base::SysErr("netlink dump", -e->error);
      }
      // The message lies in buf, which the next recv overwrites, so a visitor must copy what it
      // keeps.
      visit(h);
    }
  }
}

}  // namespace

base::Result<std::vector<NetLink>> ListLinks(const base::Context& ctx) {
  std::vector<NetLink> out;
  base::Error err = Dump(ctx, RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    NetLink l;
    l.index = static_cast<uint32_t>(info->ifi_index);
    l.up = (info->ifi_flags & IFF_UP) != 0;
    l.running = (info->ifi_flags & IFF_RUNNING) != 0;
    l.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const char* data = static_cast<const char*>(RTA_DATA(a));
      size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == IFLA_IFNAME) {
        // The attribute normally includes the terminating NUL: "eth0" arrives as 5 bytes and is
        // stored as 4. The size bounds the search if there is none.
        l.name.assign(data, strnlen(data, size));
      } else if (a->rta_type == IFLA_ADDRESS) {
        // Stored by length, since a hardware address may contain zero bytes.
        l.mac.assign(data, size);
      }
    }
    out.push_back(std::move(l));
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<NetLinkAddress>> ListIPv4Addresses(const base::Context& ctx) {
  std::vector<NetLinkAddress> out;
  base::Error err = Dump(ctx, RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET) return;
    NetLinkAddress a;
    a.index = info->ifa_index;
    a.prefix_length = info->ifa_prefixlen;
    // The header has room for only 8 flag bits; an IFA_FLAGS attribute, when present, replaces
    // them with the full 32.
    uint32_t flags = info->ifa_flags;
    bool have_local = false;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* r = IFA_RTA(info); RTA_OK(r, len); r = RTA_NEXT(r, len)) {
      // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL this host's address, so the
      // local one must win in either order: coming second it overwrites, coming first it sets
      // have_local and blocks the other.
      if ((r->rta_type == IFA_LOCAL || (r->rta_type == IFA_ADDRESS && !have_local)) &&
          RTA_PAYLOAD(r) == 4) {
        std::memcpy(a.address.data(), RTA_DATA(r), 4);
        if (r->rta_type == IFA_LOCAL) have_local = true;
      } else if (r->rta_type == IFA_FLAGS && RTA_PAYLOAD(r) == 4) {
        std::memcpy(&flags, RTA_DATA(r), 4);
      }
    }
    a.tentative = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0;
    out.push_back(a);
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<DefaultRoute>> ListIPv4DefaultRoutes(const base::Context& ctx) {
  std::vector<DefaultRoute> out;
  base::Error err = Dump(ctx, RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A prefix length of 0 matches every destination, which makes a route the default; the type
    // test leaves out blackhole and unreachable routes.
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // This field is 8 bits wide, so a larger table number comes in RTA_TABLE, which takes
    // precedence below.
    uint32_t table = rt->rtm_table;
    DefaultRoute d;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == RTA_TABLE && size == 4) {
        std::memcpy(&table, RTA_DATA(a), 4);
      } else if (a->rta_type == RTA_OIF && size == 4) {
        std::memcpy(&d.index, RTA_DATA(a), 4);
      } else if (a->rta_type == RTA_GATEWAY && size == 4) {
        std::memcpy(d.gateway.data(), RTA_DATA(a), 4);
        // Tells a route without a gateway, straight out of the interface, from one whose address
        // bytes happen to be zero.
        d.has_gateway = true;
      } else if (a->rta_type == RTA_PRIORITY && size == 4) {
        std::memcpy(&d.priority, RTA_DATA(a), 4);
      }
    }
    // Can be decided only after the loop, because an attribute may have changed the table.
    if (table != RT_TABLE_MAIN) return;
    out.push_back(d);
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace tolv::platform
