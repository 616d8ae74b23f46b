/*
 * Answers DNS queries from configured zones or an upstream resolver, and serves them over UDP and
 * TCP. Serve and ServeTCP hand each datagram or connection to a bounded task group, whose tasks
 * call Handler::Handle with the transport's size limit. Handle asks the exchange hook if one is
 * set; otherwise AddAnswers tries the name policy, then the zones, then the upstream. Workers read
 * the zones under a shared lock, while the HTTP API adds to them under an exclusive one. Work that
 * cannot be started is refused and counted, and the loops go on until Close makes their read or
 * accept fail.
 */
#include "internal/vm/network/dns/server.h"

#include <re2/re2.h>

#include "internal/foundation/base/log.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/network/config.h"

namespace tolv::vm::network::dns {
namespace {

constexpr size_t kUDPLimit = 512;
// The largest message that the two-byte length prefix of DNS over TCP can describe.
constexpr size_t kTCPLimit = 65535;

// Removes one final dot: "host.test." becomes "host.test", and the root "." becomes empty.
std::string TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// An address text as the API writes it: dotted form, empty for none.
std::string AddressText(const std::string& ip) {
  auto parsed = netip::ParseIP(ip);
  return parsed ? parsed->String() : std::string();
}

void PlainError(web::ResponseWriter& w, const std::string& text, int status) { web::Error(w, text, status); }

}  // namespace

std::vector<std::string> SplitTxt(std::string_view text) {
  std::vector<std::string> out;
  // The body runs at least once, so empty text yields one empty string, which a TXT record needs.
  do {
    size_t n = std::min<size_t>(text.size(), 255);
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  } while (!text.empty());
  return out;
}

namespace {

// The reply's header and question for a query, before any answer.
dnswire::Message ReplyTo(const dnswire::Message& q) {
  dnswire::Message reply;
  reply.id = q.id;
  reply.response = true;
  reply.opcode = q.opcode;
  // Opcode 0 is a standard query; for other opcodes these two flags stay unset.
  if (q.opcode == 0) {
    reply.recursion_desired = q.recursion_desired;
    reply.checking_disabled = q.checking_disabled;
  }
  // Just the first question is echoed, so AddAnswers has at most one to answer.
  if (!q.questions.empty()) reply.questions.push_back(q.questions.front());
  reply.recursion_available = true;
  return reply;
}

}  // namespace

Handler::Handler(std::vector<Zone> zones, std::shared_ptr<UpstreamResolver> upstream)
    : upstream_(std::move(upstream)), zones_(std::move(zones)) {}

// Returns nothing when no reply should be sent: the bytes do not decode, or they are themselves a
// response, which could otherwise set two servers answering each other.
std::optional<std::string> Handler::Handle(std::string_view query, size_t limit, bool udp) {
  auto q = dnswire::Decode(query);
  if (!q || q->response) return std::nullopt;
  dnswire::Message reply = ReplyTo(*q);

  // An EDNS0 size can raise the UDP limit but not lower it: 1232 gives 1232, while 400 leaves the
  // caller's limit.
  if (udp && dnswire::EDNS0UDPSize(*q) > kUDPLimit) limit = dnswire::EDNS0UDPSize(*q);

  if (exchange_) {
    auto answer = exchange_(base::Context::Background(), query);
    if (answer && !answer->empty()) {
      if (answer->size() <= limit) return *answer;
      // Too long for the client, so it is decoded and cut to fit. If either step fails, control
      // falls through to the server failure below.
      auto decoded = dnswire::Decode(*answer);
      if (decoded) {
        auto cut = dnswire::EncodeTruncated(*decoded, limit);
        if (cut) return *cut;
      }
    } else if (!answer) {
      base::log::Warn("DNS exchange failed", {{"error", answer.error().message()}});
    }
    reply.rcode = dnswire::kRcodeServerFailure;
  } else {
    AddAnswers(reply);
  }
  auto out = dnswire::EncodeTruncated(reply, limit);
  if (!out) {
    // A name the codec cannot write (from the resolver): answer that the
    // server failed rather than nothing.
    reply.answers.clear();
    reply.rcode = dnswire::kRcodeServerFailure;
    out = dnswire::EncodeTruncated(reply, limit);
    if (!out) return std::nullopt;
  }
  return *out;
}

// Uses neither zones nor upstream, so the UDP loop can call it without waiting on a look-up.
std::optional<std::string> Handler::ServerFailure(std::string_view query) {
  auto q = dnswire::Decode(query);
  if (!q || q->response) return std::nullopt;
  dnswire::Message reply = ReplyTo(*q);
  reply.rcode = dnswire::kRcodeServerFailure;
  auto out = dnswire::EncodeTruncated(reply, kUDPLimit);
  if (!out) return std::nullopt;
  return *out;
}

void Handler::AddAnswers(dnswire::Message& reply) {
  for (const dnswire::Question& q : reply.questions) {
    // Asked before the zones, so a policy can also hide names that a zone defines.
    if (names_ && !names_(TrimDot(q.name))) {
      reply.answers.clear();
      reply.rcode = dnswire::kRcodeNXDomain;
      return;
    }
    if (AddLocalAnswers(reply, q.name, q.type)) return;
    // TTL 0 tells clients not to cache, so a changed zone takes effect at the next query.
    auto record = [&](uint16_t type, std::string data) {
      reply.answers.push_back(dnswire::Record{q.name, type, dnswire::kClassIN, 0, std::move(data)});
    };
    auto fail = [&] {
      reply.answers.clear();
      reply.rcode = dnswire::kRcodeNXDomain;
    };
    base::Context ctx = base::Context::Background();
    switch (q.type) {
      case dnswire::kTypeA: {
        auto ips = upstream_->LookupIPAddr(ctx, q.name);
        if (!ips) return fail();
        std::vector<netip::IPAddr> v4;
        for (const netip::IPAddr& ip : *ips) {
          netip::IPAddr u = ip.Unmap();
          if (!u.Is4()) continue;
          v4.push_back(u);
          record(dnswire::kTypeA, dnswire::AData(u.bytes));
        }
        // Called with the addresses sent, which may be none, but not after a failed look-up.
        if (answered_) answered_(TrimDot(q.name), v4);
        break;
      }
      case dnswire::kTypeNS: {
        auto hosts = upstream_->LookupNS(ctx, q.name);
        if (!hosts) return fail();
        for (const std::string& h : *hosts) {
          // A name that cannot be put in wire form is left out and the others are still sent.
          if (auto d = dnswire::NameData(h)) record(dnswire::kTypeNS, *d);
        }
        break;
      }
      case dnswire::kTypeCNAME: {
        auto target = upstream_->LookupCNAME(ctx, q.name);
        if (!target) return fail();
        if (auto d = dnswire::NameData(*target)) record(dnswire::kTypeCNAME, *d);
        break;
      }
      case dnswire::kTypeMX: {
        auto mxs = upstream_->LookupMX(ctx, q.name);
        if (!mxs) return fail();
        for (const MX& mx : *mxs) {
          if (auto d = dnswire::MXData(mx.preference, mx.host)) record(dnswire::kTypeMX, *d);
        }
        break;
      }
      case dnswire::kTypeTXT: {
        auto texts = upstream_->LookupTXT(ctx, q.name);
        if (!texts) return fail();
        for (const std::string& t : *texts) {
          if (auto d = dnswire::TXTData(SplitTxt(t))) record(dnswire::kTypeTXT, *d);
        }
        break;
      }
      case dnswire::kTypeSRV: {
        auto srvs = upstream_->LookupSRV(ctx, q.name);
        if (!srvs) return fail();
        for (const SRV& s : *srvs) {
          if (auto d = dnswire::SRVData(s.priority, s.weight, s.port, s.target)) record(dnswire::kTypeSRV, *d);
        }
        break;
      }
      // Other types, AAAA among them, get a success with no answers.
      default:
        break;
    }
  }
}

// Returns true when the zones have settled the reply, including with "no such name", and false
// when the upstream should be tried. The lock is released on return, so a slow look-up does not
// hold up AddZone.
bool Handler::AddLocalAnswers(dnswire::Message& reply, const std::string& name, uint16_t type) {
  std::shared_lock lock(zonesLock_);
  for (const Zone& zone : zones_) {
    std::string suffix = "." + zone.Name;
    if (!name.ends_with(suffix)) continue;
    if (type != dnswire::kTypeA) return false;
    // "host.example.internal." without ".example.internal." leaves "host".
    std::string relative = name.substr(0, name.size() - suffix.size());
    auto answer = [&](const std::string& ip) {
      auto parsed = netip::ParseIP(ip);
      netip::IPAddr v4 = parsed ? parsed->Unmap() : netip::IPAddr{};
      // An address that does not parse or is not IPv4, such as the empty one, is answered as four
      // zero bytes.
      reply.answers.push_back(dnswire::Record{name, dnswire::kTypeA, dnswire::kClassIN, 0,
                                              v4.Is4() ? v4.bytes : std::string(4, '\0')});
    };
    for (const Record& record : zone.Records) {
      // The first match wins. PartialMatch is not anchored, so a pattern needs ^ and $ to cover
      // the whole relative name. A record with neither name nor pattern matches nothing.
      if ((!record.Name.empty() && record.Name == relative) ||
          (record.Regexp && RE2::PartialMatch(relative, *record.Regexp))) {
        answer(record.IP);
        return true;
      }
    }
    if (!zone.DefaultIP.empty()) {
      answer(zone.DefaultIP);
      return true;
    }
    // The zone is authoritative for the names under it: an unknown one is not passed upstream.
    reply.rcode = dnswire::kRcodeNXDomain;
    return true;
  }
  return false;
}

void Handler::AddZone(const std::string& name, std::vector<Record> records, const std::string& default_ip) {
  std::unique_lock lock(zonesLock_);
  for (Zone& zone : zones_) {
    if (zone.Name != name) continue;
    // New records go in front, so they take precedence over older ones of the same name. The old
    // records stay in the list.
    records.insert(records.end(), zone.Records.begin(), zone.Records.end());
    zone.Records = std::move(records);
    // Replaced even by an empty address, which removes the default.
    zone.DefaultIP = default_ip;
    return;
  }
  zones_.push_back(Zone{name, std::move(records), default_ip});
}

void Handler::ServeHTTP(web::ResponseWriter& w, web::Request& r) {
  if (r.path == "/all") {
    std::string body;
    {
      // Held while the body is built but not while it is sent, so a slow client does not block
      // AddZone.
      std::shared_lock lock(zonesLock_);
      if (zones_.empty()) {
        body = "null";
      } else {
        std::vector<ZoneJSON> out;
        for (const Zone& zone : zones_) {
          // Records stays unset for a zone without any and is written as null, not as an empty
          // list.
          ZoneJSON z{zone.Name, std::nullopt, AddressText(zone.DefaultIP)};
          if (!zone.Records.empty()) {
            z.Records.emplace();
            for (const Record& rec : zone.Records) {
              z.Records->push_back({rec.Name, AddressText(rec.IP), rec.Regexp ? rec.RegexpText : ""});
            }
          }
          out.push_back(std::move(z));
        }
        body = json::Encode(out).value_or("null");
      }
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body + "\n");
    return;
  }
  if (r.path == "/add") {
    if (r.method != "POST") return PlainError(w, "post only", 400);
    auto body = web::ReadAllLimited(r.body, 1 << 20);
    if (!body) return PlainError(w, body.error().message(), 400);
    ZoneJSON zone;
    if (base::Error err = json::DecodeLenient(*body, zone)) return PlainError(w, err.message(), 400);
    // Records are gathered and checked here first; an error returns before AddZone, so the zones
    // are changed completely or not at all.
    std::vector<Record> records;
    for (const RecordJSON& rec : zone.Records.value_or(std::vector<RecordJSON>{})) {
      Record out{rec.Name, rec.IP, nullptr, rec.Regexp};
      if (!rec.IP.empty() && !netip::ParseIP(rec.IP)) {
        return PlainError(w, "invalid IP address: " + rec.IP, 400);
      }
      if (!rec.Regexp.empty()) {
        // Quiet keeps RE2 from logging a bad pattern, which is reported to the client instead.
        auto re = std::make_shared<RE2>(rec.Regexp, RE2::Quiet);
        if (!re->ok()) return PlainError(w, "error parsing regexp: " + re->error(), 400);
        out.Regexp = std::move(re);
      }
      records.push_back(std::move(out));
    }
    if (!zone.DefaultIP.empty() && !netip::ParseIP(zone.DefaultIP)) {
      return PlainError(w, "invalid IP address: " + zone.DefaultIP, 400);
    }
    AddZone(zone.Name, std::move(records), zone.DefaultIP);
    w.WriteHeader(200);
    return;
  }
  web::NotFound(w);
}

// A bound of 0 is raised to 1, so each transport can run at least one task.
Server::Server(std::unique_ptr<PacketConn> udp, std::unique_ptr<StreamListener> tcp, std::vector<Zone> zones,
               std::shared_ptr<UpstreamResolver> upstream, ServerOptions options)
    : udp_(std::move(udp)),
      tcp_(std::move(tcp)),
      handler_(std::move(zones), std::move(upstream)),
      options_(std::move(options)),
      udpTasks_(base::Context::Background(), std::max<size_t>(options_.max_udp_workers, 1)),
      tcpTasks_(base::Context::Background(), std::max<size_t>(options_.max_tcp_connections, 1)) {}

Server::~Server() {
  // Closes the sockets first, then the task groups, whose tasks use this object's members.
  Close();
  udpTasks_.Close();
  tcpTasks_.Close();
}

// Turns an exception from starting a thread into an error, so that it costs one query or
// connection and does not end the serving loop.
base::Error Server::Start(base::TaskGroup& group, std::function<void()> task) {
  try {
    if (options_.start) return options_.start(group, std::move(task));
    return group.Go(std::move(task));
  } catch (const std::exception& e) {
    return base::Error::New(std::string("cannot start a thread: ") + e.what());
  }
}

void Server::NoteRefused(const char* what, const base::Error& why) {
  refused_++;
  // Once: a guest that keeps asking past the bound does not fill the log.
  if (!refusalLogged_.exchange(true)) {
    base::log::Warn(std::string("dns: ") + what + " refused (" + why.message() + "); later refusals are only counted");
  }
}

// Makes blocked reads and accepts return. The destructor calls it again, so both connections must
// accept a second Close.
void Server::Close() {
  if (udp_) udp_->Close();
  if (tcp_) tcp_->Close();
}

base::Error Server::Serve() {
  std::string buf(65535, '\0');
  while (true) {
    UDPAddr from;
    auto n = udp_->ReadFrom(buf.data(), buf.size(), &from);
    if (!n) return n.error();
    // A copy, because buf is overwritten by the next read. It is shared so that the refusal below
    // can still read the query after the task has been moved away.
    auto query = std::make_shared<std::string>(buf.data(), *n);
    base::Error err = Start(udpTasks_, [this, query, from] {
      auto reply = handler_.Handle(*query, kUDPLimit, true);
      if (!reply) return;
      if (base::Error e = udp_->WriteTo(*reply, from)) base::log::Err(e.message());
    });
    if (err) {
      // No task for it: the guest hears at once that the server failed,
      // and asks again or elsewhere.
      NoteRefused("a query", err);
      if (auto reply = Handler::ServerFailure(*query)) {
        if (base::Error e = udp_->WriteTo(*reply, from)) base::log::Err(e.message());
      }
    }
  }
}

base::Error Server::ServeTCP() {
  while (true) {
    auto conn = tcp_->Accept();
    if (!conn) return conn.error();
    // Shared by the task, its cancel callback and the refusal path; std::function also needs a
    // closure that can be copied.
    std::shared_ptr<web::Conn> shared(std::move(*conn));
    base::Error err = Start(tcpTasks_, [this, shared] {
      // When the group's context ends, closing the connection ends a read that would otherwise
      // keep the task waiting for its client.
      auto stop = base::AfterFunc(tcpTasks_.context(), [shared] { shared->Close(); });
      ServeConn(*shared);
      stop();
      shared->Close();
    });
    if (err) {
      NoteRefused("a connection", err);
      shared->Close();
    }
  }
}

// Answers queries one after another until the client closes, a read or write fails, or a message
// earns no reply.
void Server::ServeConn(web::Conn& conn) {
  auto read_full = [&](char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = conn.Read(out + got, n - got);
      if (!r || *r == 0) return false;
      got += *r;
    }
    return true;
  };
  std::string msg;
  while (true) {
    char len[2];
    if (!read_full(len, 2)) return;
    // Big-endian: 0x01 0x2c is 300. The casts stop a signed char such as 0xff from becoming
    // negative.
    size_t size = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
    msg.assign(size, '\0');
    if (!read_full(msg.data(), size)) return;
    auto reply = handler_.Handle(msg, kTCPLimit, false);
    if (!reply) return;
    // Prefix and message go out in one write. The reply is at most kTCPLimit bytes long, so its
    // size fits the two bytes.
    std::string out;
    out += static_cast<char>(reply->size() >> 8);
    out += static_cast<char>(reply->size() & 0xff);
    out += *reply;
    if (auto w = conn.Write(out); !w) {
      base::log::Err(w.error().message());
      return;
    }
  }
}

// The handler keeps a pointer to this server, which must outlive it.
web::HandlerFunc Server::Mux() {
  return [this](web::ResponseWriter& w, web::Request& r) { handler_.ServeHTTP(w, r); };
}

}  // namespace tolv::vm::network::dns
