#include "internal/vm/network/dhcp/dhcpv4.h"

#include <map>


namespace tolv::vm::network::dhcp {
namespace {

constexpr std::string_view kMagicCookie("\x63\x82\x53\x63", 4);
constexpr size_t kHeaderSize = 236;
constexpr size_t kMinMessageSize = 300;

uint32_t Get32(std::string_view d, size_t at) {
  return (uint32_t{static_cast<uint8_t>(d[at])} << 24) | (uint32_t{static_cast<uint8_t>(d[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(d[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(d[at + 3])};
}
uint16_t Get16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::string V4Bytes(const netip::IPAddr& ip) {
  netip::IPAddr v4 = ip.Unmap();
  return v4.Is4() ? v4.bytes : std::string(4, '\0');
}

void AppendOption(std::string& out, uint8_t code, std::string_view value) {
  // A long value goes out as several options of the same code (RFC 3396).
  do {
    size_t n = std::min<size_t>(value.size(), 255);
    out += static_cast<char>(code);
    out += static_cast<char>(n);
    out.append(value.substr(0, n));
    value.remove_prefix(n);
  } while (!value.empty());
}

}  // namespace

std::string MessageTypeName(MessageType t) {
  switch (t) {
    case MessageType::kDiscover: return "DISCOVER";
    case MessageType::kOffer: return "OFFER";
    case MessageType::kRequest: return "REQUEST";
    case MessageType::kDecline: return "DECLINE";
    case MessageType::kAck: return "ACK";
    case MessageType::kNak: return "NAK";
    case MessageType::kRelease: return "RELEASE";
    case MessageType::kInform: return "INFORM";
    default: return "UNKNOWN(" + std::to_string(static_cast<int>(t)) + ")";
  }
}

const std::string* Message::Option(uint8_t code) const {
  for (const auto& [c, v] : options) {
    if (c == code) return &v;
  }
  return nullptr;
}

void Message::SetOption(uint8_t code, std::string value) {
  for (auto& [c, v] : options) {
    if (c == code) {
      v = std::move(value);
      return;
    }
  }
  options.emplace_back(code, std::move(value));
}

void Message::DeleteOption(uint8_t code) {
  std::erase_if(options, [&](const auto& o) { return o.first == code; });
}

MessageType Message::Type() const {
  const std::string* v = Option(kOptionDHCPMessageType);
  if (!v || v->size() != 1) return MessageType::kNone;
  return static_cast<MessageType>(static_cast<uint8_t>((*v)[0]));
}

std::string Message::HardwareAddress() const { return chaddr.substr(0, std::min<size_t>(hlen, 16)); }

base::Result<Message> Decode(std::string_view d) {
  if (d.size() < kHeaderSize + kMagicCookie.size()) {
    return base::Fail("dhcp: message of " + std::to_string(d.size()) + " bytes is too short");
  }
  Message m;
  m.op = static_cast<uint8_t>(d[0]);
  m.htype = static_cast<uint8_t>(d[1]);
  m.hlen = static_cast<uint8_t>(d[2]);
  m.hops = static_cast<uint8_t>(d[3]);
  if (m.hlen > 16) return base::Fail("dhcp: hardware address length " + std::to_string(m.hlen) + " is too long");
  m.xid = Get32(d, 4);
  m.secs = Get16(d, 8);
  m.flags = Get16(d, 10);
  m.ciaddr = netip::IPAddr{std::string(d.substr(12, 4))};
  m.yiaddr = netip::IPAddr{std::string(d.substr(16, 4))};
  m.siaddr = netip::IPAddr{std::string(d.substr(20, 4))};
  m.giaddr = netip::IPAddr{std::string(d.substr(24, 4))};
  m.chaddr = std::string(d.substr(28, 16));
  m.sname = std::string(d.substr(44, 64));
  m.file = std::string(d.substr(108, 128));
  if (d.substr(kHeaderSize, 4) != kMagicCookie) return base::Fail("dhcp: bad magic cookie");
  size_t at = kHeaderSize + 4;
  std::map<uint8_t, size_t> index;
  bool ended = false;
  while (at < d.size()) {
    uint8_t code = static_cast<uint8_t>(d[at++]);
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) {
      ended = true;
      break;
    }
    if (at >= d.size()) return base::Fail("dhcp: option " + std::to_string(code) + " has no length");
    size_t len = static_cast<uint8_t>(d[at++]);
    if (at + len > d.size()) return base::Fail("dhcp: option " + std::to_string(code) + " runs past the message");
    std::string_view value = d.substr(at, len);
    at += len;
    if (auto it = index.find(code); it != index.end()) {
      m.options[it->second].second.append(value);
    } else {
      index[code] = m.options.size();
      m.options.emplace_back(code, std::string(value));
    }
  }
  if (!ended) return base::Fail("dhcp: options have no end");
  return m;
}

std::string Encode(const Message& m) {
  std::string out;
  out.reserve(kMinMessageSize);
  Put(out, m.op, 1);
  Put(out, m.htype, 1);
  Put(out, m.hlen, 1);
  Put(out, m.hops, 1);
  Put(out, m.xid, 4);
  Put(out, m.secs, 2);
  Put(out, m.flags, 2);
  out += V4Bytes(m.ciaddr);
  out += V4Bytes(m.yiaddr);
  out += V4Bytes(m.siaddr);
  out += V4Bytes(m.giaddr);
  auto fixed = [&](const std::string& s, size_t n) {
    std::string f = s.substr(0, n);
    f.resize(n, '\0');
    out += f;
  };
  fixed(m.chaddr, 16);
  fixed(m.sname, 64);
  fixed(m.file, 128);
  out += kMagicCookie;
  if (const std::string* t = m.Option(kOptionDHCPMessageType)) AppendOption(out, kOptionDHCPMessageType, *t);
  for (const auto& [code, value] : m.options) {
    if (code == kOptionDHCPMessageType || code == kOptionPad || code == kOptionEnd) continue;
    AppendOption(out, code, value);
  }
  out += static_cast<char>(kOptionEnd);
  if (out.size() < kMinMessageSize) out.resize(kMinMessageSize, '\0');
  return out;
}

base::Result<Message> NewReplyFromRequest(const Message& request) {
  if (request.hlen > 16) return base::Fail("dhcp: hardware address length " + std::to_string(request.hlen) + " is too long");
  Message reply;
  reply.op = kBootReply;
  reply.htype = request.htype;
  reply.hlen = request.hlen;
  reply.xid = request.xid;
  reply.flags = request.flags;
  reply.chaddr = request.chaddr;
  reply.giaddr = request.giaddr;
  for (uint8_t code : {kOptionClientIdentifier, kOptionRelayAgentInformation}) {
    if (const std::string* v = request.Option(code)) reply.SetOption(code, *v);
  }
  return reply;
}

base::Result<std::string> EncodeDomainSearch(const std::vector<std::string>& domains) {
  std::string out;
  std::map<std::string, size_t> written;  // a name suffix -> its offset
  for (const std::string& domain : domains) {
    std::string name = domain;
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::vector<std::string> labels;
    for (size_t start = 0; !name.empty();) {
      size_t dot = name.find('.', start);
      labels.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    for (const std::string& label : labels) {
      if (label.empty() || label.size() > 63) return base::Fail("dhcp: invalid search domain " + domain);
    }
    size_t i = 0;
    for (; i < labels.size(); i++) {
      std::string suffix;
      for (size_t j = i; j < labels.size(); j++) suffix += labels[j] + ".";
      if (auto it = written.find(suffix); it != written.end()) {
        Put(out, 0xC000 | it->second, 2);
        break;
      }
      if (out.size() < 0x4000) written[suffix] = out.size();
      out += static_cast<char>(labels[i].size());
      out += labels[i];
    }
    if (i == labels.size()) out += '\0';
  }
  return out;
}

std::string IPv4Option(const netip::IPAddr& ip) { return V4Bytes(ip); }

std::string Uint32Option(uint32_t v) {
  std::string out;
  Put(out, v, 4);
  return out;
}

std::string Uint16Option(uint16_t v) {
  std::string out;
  Put(out, v, 2);
  return out;
}

}  // namespace tolv::vm::network::dhcp
