#include "internal/vm/network/dhcp/server.h"

#include "internal/foundation/base/log.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/network/stack/stack.h"
#include "internal/vm/network/switch/switch.h"

namespace tolv::vm::network::dhcp {
namespace {

constexpr uint32_t kLeaseSeconds = 3600;

netip::IPAddr Mask(int bits) {
  uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return netip::FromV4(m);
}

}  // namespace

Handler MakeHandler(IPPool& pool, const Configuration& config) {
  return [&pool, &config](PacketConn& conn, const UDPAddr& peer, const Message& request) {
    auto reply = NewReplyFromRequest(request);
    if (!reply) {
      base::log::Err("dhcp: cannot build reply from request: " + reply.error().message());
      return;
    }
    auto ip = pool.GetOrAssign(tap::MACString(request.HardwareAddress()));
    if (!ip) {
      base::log::Err("dhcp: cannot assign ip: " + ip.error().message());
      return;
    }
    auto subnet = netip::ParsePrefix(config.Subnet);
    if (!subnet || !subnet->addr.Is4()) {
      base::log::Err("dhcp: invalid subnet " + config.Subnet);
      return;
    }
    auto gateway = netip::ParseIP(config.GatewayIP).value_or(netip::FromV4(0));
    reply->yiaddr = *ip;
    reply->SetOption(kOptionServerIdentifier, IPv4Option(gateway));
    reply->SetOption(kOptionIPAddressLeaseTime, Uint32Option(kLeaseSeconds));
    reply->SetOption(kOptionSubnetMask, IPv4Option(Mask(subnet->bits)));
    reply->SetOption(kOptionRouter, IPv4Option(gateway));
    reply->SetOption(kOptionDomainNameServer, IPv4Option(gateway));
    if (config.MTU > 65535 || config.MTU < 0) {
      base::log::Err("dhcp: invalid MTU " + std::to_string(config.MTU));
    } else {
      reply->SetOption(kOptionInterfaceMTU, Uint16Option(static_cast<uint16_t>(config.MTU)));
    }
    if (!config.DNSSearchDomains.empty()) {
      auto search = EncodeDomainSearch(config.DNSSearchDomains);
      if (search) {
        reply->SetOption(kOptionDomainSearch, *search);
      } else {
        base::log::Err(search.error().message());
      }
    }
    MessageType type = request.Type();
    switch (type) {
      case MessageType::kDiscover:
        reply->SetOption(kOptionDHCPMessageType, std::string(1, static_cast<char>(MessageType::kOffer)));
        break;
      case MessageType::kRequest:
        reply->SetOption(kOptionDHCPMessageType, std::string(1, static_cast<char>(MessageType::kAck)));
        break;
      case MessageType::kRelease:
        base::log::Debug("dhcp: unhandled message type: " + MessageTypeName(type));
        return;
      default:
        base::log::Err("dhcp: unhandled message type: " + MessageTypeName(type));
        return;
    }
    if (base::Error err = conn.WriteTo(Encode(*reply), peer)) {
      base::log::Err("dhcp: cannot reply to client: " + err.message());
    }
  };
}

base::Result<std::unique_ptr<PacketConn>> Dial(stack::Stack& stack) {
  return stack.ListenUDP(netip::FromV4(0), 67, true);
}

base::Result<std::unique_ptr<Server>> New(const Configuration& config, stack::Stack& stack, IPPool& pool) {
  auto conn = Dial(stack);
  if (!conn) return std::unexpected(conn.error());
  return std::make_unique<Server>(config, std::move(*conn), pool);
}

Server::Server(const Configuration& config, std::unique_ptr<PacketConn> conn, IPPool& pool)
    : conn_(std::move(conn)), pool_(pool), handler_(MakeHandler(pool, config)) {}

Server::~Server() {
  Close();
  tasks_.Close();
}

void Server::Close() { conn_->Close(); }

base::Error Server::Serve() {
  std::string buf(4096, '\0');
  while (true) {
    UDPAddr from;
    auto n = conn_->ReadFrom(buf.data(), buf.size(), &from);
    if (!n) return n.error();
    auto request = Decode(std::string_view(buf.data(), *n));
    if (!request) continue;
    if (!from.ip.Valid() || from.ip == netip::FromV4(0)) from.ip = netip::FromV4(0xffffffff);
    auto shared = std::make_shared<Message>(std::move(*request));
    PacketConn* conn = conn_.get();
    auto task = [this, conn, from, shared] { handler_(*conn, from, *shared); };
    base::Error err;
    try {
      err = start_ ? start_(tasks_, task) : tasks_.Go(task);
    } catch (const std::exception& e) {
      err = base::Error::New(std::string("cannot start a thread: ") + e.what());
    }
    if (err) {
      if (!inlineLogged_) {
        inlineLogged_ = true;
        base::log::Warn("dhcp: " + err.message() + "; requests are answered one by one meanwhile");
      }
      task();
    }
  }
}

web::HandlerFunc Server::Mux() const {
  IPPool* pool = &pool_;
  return [pool](web::ResponseWriter& w, web::Request& r) {
    if (r.path != "/leases") {
      web::NotFound(w);
      return;
    }
    json::Value leases = json::Value::object();
    for (const auto& [ip, mac] : pool->Leases()) leases[ip] = mac;
    auto text = json::Write(leases);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(text.value_or("{}") + "\n");
  };
}

}  // namespace tolv::vm::network::dhcp
