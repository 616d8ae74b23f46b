/*
 * Looks names up through the host's C library. Addresses come from getaddrinfo; the other record
 * types share one path, in which Reply::Query sends the question and keeps the parsed answer
 * section beside the raw message, and the lookup then picks the records of its type and decodes
 * their data. The contexts go unused, so a call lasts as long as the library takes. The resolver
 * object holds no state; what queries share is kept per thread.
 */
#include "internal/vm/network/dns/upstream.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>

namespace tolv::vm::network::dns {
namespace {

base::Error NoSuchHost(std::string_view name) {
  return base::Error::New("lookup " + std::string(name) + ": no such host");
}

// An empty name, which is how dn_expand writes the root, becomes "."; "a.example" becomes
// "a.example.", and a name that ends in a dot stays as it is.
std::string Fqdn(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

// One answer record of a reply: its type and data, and the reply around it
// for names compressed against it.
struct Answer {
  int type;
  const unsigned char* rdata;
  size_t rdlen;
};

// The answers point into buf_, so they must not outlive the Reply. Moving a Reply keeps the
// buffer's storage and the pointers valid; the answers of a copy would still point into the
// original.
class Reply {
 public:
  // Sends the query with this thread's resolver state.
  static base::Result<Reply> Query(std::string_view name, int type) {
    // The resolver state of this thread, closed when the thread ends.
    struct State {
      struct __res_state res;
      bool ready = false;
      ~State() {
        if (ready) res_nclose(&res);
      }
    };
    thread_local State holder;
    if (!holder.ready) {
      std::memset(&holder.res, 0, sizeof holder.res);
      // After a failure ready stays false, so the thread's next query tries again and the
      // destructor closes nothing.
      if (res_ninit(&holder.res) != 0) return base::Fail("res_ninit failed");
      holder.ready = true;
    }
    struct __res_state& state = holder.res;
    Reply r;
    // The longest message DNS can carry: over TCP its length has two bytes.
    r.buf_.resize(65535);
    std::string n(name);
    int len = res_nquery(&state, n.c_str(), ns_c_in, type, r.buf_.data(), static_cast<int>(r.buf_.size()));
    if (len < 0) return base::Fail(NoSuchHost(name));
    // Name takes the buffer's end as the end of the message, so the unused tail has to go.
    r.buf_.resize(static_cast<size_t>(len));
    ns_msg msg;
    if (ns_initparse(r.buf_.data(), len, &msg) != 0) return base::Fail(NoSuchHost(name));
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
      ns_rr rr;
      // A malformed record ends the parsing; those before it still count.
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
      r.answers_.push_back({ns_rr_type(rr), ns_rr_rdata(rr), ns_rr_rdlen(rr)});
    }
    return r;
  }

  const std::vector<Answer>& answers() const { return answers_; }

  base::Result<std::string> Name(const unsigned char* at) const {
    char out[NS_MAXDNAME];
    if (dn_expand(buf_.data(), buf_.data() + buf_.size(), at, out, sizeof out) < 0) {
      return base::Fail("bad name in reply");
    }
    return Fqdn(out);
  }

 private:
  std::vector<unsigned char> buf_;
  std::vector<Answer> answers_;
};

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

class HostResolverImpl final : public UpstreamResolver {
 public:
  base::Result<std::vector<netip::IPAddr>> LookupIPAddr(const base::Context&, std::string_view name) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type asked for, getaddrinfo does not repeat each address for stream,
    // datagram and raw.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string n(name);
    if (getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0) return base::Fail(NoSuchHost(name));
    std::vector<netip::IPAddr> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      netip::IPAddr ip;
      if (ai->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        ip.bytes.assign(reinterpret_cast<const char*>(&sa->sin_addr), 4);
      } else if (ai->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        ip.bytes.assign(reinterpret_cast<const char*>(&sa->sin6_addr), 16);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    freeaddrinfo(res);
    return out;
  }

  base::Result<std::vector<std::string>> LookupNS(const base::Context&, std::string_view name) override {
    auto r = Reply::Query(name, ns_t_ns);
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> out;
    for (const Answer& a : r->answers()) {
      // For an alias the answer section can also hold the CNAME records that lead to the target.
      if (a.type != ns_t_ns) continue;
      auto host = r->Name(a.rdata);
      if (host) out.push_back(*host);
    }
    if (out.empty()) return base::Fail(NoSuchHost(name));
    return out;
  }

  base::Result<std::string> LookupCNAME(const base::Context&, std::string_view name) override {
    auto r = Reply::Query(name, ns_t_cname);
    if (!r) return std::unexpected(r.error());
    for (const Answer& a : r->answers()) {
      if (a.type == ns_t_cname) return r->Name(a.rdata);
    }
    return base::Fail(NoSuchHost(name));
  }

  base::Result<std::vector<MX>> LookupMX(const base::Context&, std::string_view name) override {
    auto r = Reply::Query(name, ns_t_mx);
    if (!r) return std::unexpected(r.error());
    std::vector<MX> out;
    for (const Answer& a : r->answers()) {
      // Two bytes of preference, then a name of at least one byte.
      if (a.type != ns_t_mx || a.rdlen < 3) continue;
      auto host = r->Name(a.rdata + 2);
      if (host) out.push_back({*host, U16(a.rdata)});
    }
    if (out.empty()) return base::Fail(NoSuchHost(name));
    return out;
  }

  base::Result<std::vector<std::string>> LookupTXT(const base::Context&, std::string_view name) override {
    auto r = Reply::Query(name, ns_t_txt);
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> out;
    for (const Answer& a : r->answers()) {
      if (a.type != ns_t_txt) continue;
      // The character strings of one record make one text.
      std::string text;
      // Each string follows its length byte: 2 'a' 'b' 1 'c' gives "abc", with at going 0, 3, 5. A
      // length that runs past the record ends the text with what was read before.
      for (size_t at = 0; at < a.rdlen;) {
        size_t len = a.rdata[at++];
        if (at + len > a.rdlen) break;
        text.append(reinterpret_cast<const char*>(a.rdata + at), len);
        at += len;
      }
      out.push_back(std::move(text));
    }
    if (out.empty()) return base::Fail(NoSuchHost(name));
    return out;
  }

  base::Result<std::vector<SRV>> LookupSRV(const base::Context&, std::string_view name) override {
    auto r = Reply::Query(name, ns_t_srv);
    if (!r) return std::unexpected(r.error());
    std::vector<SRV> out;
    for (const Answer& a : r->answers()) {
      // Priority, weight and port take two bytes each and the target starts at byte 6, so 7 is the
      // least. SRV lists the port before the priority, hence the offsets 4, 0, 2 below.
      if (a.type != ns_t_srv || a.rdlen < 7) continue;
      auto target = r->Name(a.rdata + 6);
      if (target) out.push_back({*target, U16(a.rdata + 4), U16(a.rdata), U16(a.rdata + 2)});
    }
    if (out.empty()) return base::Fail(NoSuchHost(name));
    return out;
  }
};

}  // namespace

std::shared_ptr<UpstreamResolver> HostResolver() { return std::make_shared<HostResolverImpl>(); }

}  // namespace tolv::vm::network::dns
