/*
 * Turns DNS messages into wire bytes and back, and answers questions about decoded ones. Encode
 * writes the header, then the questions and the three record sections, through small append
 * helpers that share one output string. Decode walks the same layout with a Reader, whose position
 * moves on with each successful read, so the reads must follow the wire order. The helpers at the
 * end build record data for Encode, pick out addresses and shorten replies that are too large.
 */
#include "internal/foundation/dnswire/dnswire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "internal/foundation/base/text.h"

namespace tolv::dnswire {

namespace {

// Six 16-bit fields: id, flags and four counts.
constexpr size_t kHeaderSize = 12;
// Counted on the wire, so with the length byte of each label and the final zero byte.
constexpr size_t kMaxName = 255;
// More pointer jumps than a 64 KiB message can need for one name.
constexpr int kMaxJumps = 128;

// High byte first, the network order: 0x1234 is written as 0x12 0x34.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Appends as it goes, so a failure can leave part of the name in out. The callers here then give
// up the whole string.
base::Error EncodeName(std::string& out, std::string_view name) {
  if (name.empty() || name.back() != '.')
    return base::Error::New("dns name is not fully qualified");
  // The root is only the final zero byte. In the loop below it would count as an empty label.
  if (name == ".") {
    out.push_back('\0');
    return {};
  }
  std::string_view rest = name.substr(0, name.size() - 1);
  // Starts at 1 for the final zero byte: "a.example." takes 1 + 2 + 8 = 11 bytes.
  size_t wire = 1;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // A length byte of zero ends a name, so an empty label would cut it short.
    if (label.empty()) return base::Error::New("dns name has an empty label");
    // The two top bits of a length byte mark pointers and reserved kinds, which leaves six bits
    // for the length.
    if (label.size() > 63) return base::Error::New("dns label longer than 63 bytes");
    wire += 1 + label.size();
    if (wire > kMaxName) return base::Error::New("dns name longer than 255 bytes");
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return {};
}

// Reads a message front to back without copying it, so the bytes must outlive the Reader. pos_
// never passes the end of wire_, which keeps the subtractions in the length checks from wrapping.
// After a failed read the callers stop: U32 may already have consumed its first half.
class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}

  bool U16(uint16_t* v) {
    if (wire_.size() - pos_ < 2) return false;
    *v = static_cast<uint16_t>((Byte(pos_) << 8) | Byte(pos_ + 1));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t hi = 0, lo = 0;
    if (!U16(&hi) || !U16(&lo)) return false;
    *v = (uint32_t{hi} << 16) | lo;
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (wire_.size() - pos_ < n) return false;
    out->assign(wire_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  // A name at the current position, following compression pointers, which
  // must point before the place they are read from.
  bool Name(std::string* out) {
    out->clear();
    // The walk uses its own position, so pos_ stays where it was when the name is refused.
    size_t at = pos_;
    size_t end = 0;  // where reading continues after the name; 0 until a jump
    size_t wire_len = 1;
    int jumps = 0;
    for (;;) {
      if (at >= wire_.size()) return false;
      unsigned len = Byte(at);
      if (len == 0) {
        // After a jump, reading goes on behind the first pointer, not behind the place where the
        // name ended.
        pos_ = end ? end : at + 1;
        if (out->empty()) *out = ".";
        return true;
      }
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= wire_.size()) return false;
        // The low 14 bits are an offset from the start of the message: 0xc0 0x0c points at byte
        // 12, just behind the header.
        size_t target = ((len & 0x3f) << 8) | Byte(at + 1);
        // Pointing backwards does not rule out a loop by itself: a label at 12 followed by a
        // pointer at 14 to 12 comes round again. The limits on jumps and on the name's length end
        // such a walk.
        if (target >= at || ++jumps > kMaxJumps) return false;
        // Only the first pointer sets the place to return to; later ones lie elsewhere in the
        // message.
        if (!end) end = at + 2;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;  // the reserved label kinds
      if (at + 1 + len > wire_.size()) return false;
      wire_len += 1 + len;
      if (wire_len > kMaxName) return false;
      out->append(wire_.substr(at + 1, len));
      out->push_back('.');
      at += 1 + len;
    }
  }

  size_t Left() const { return wire_.size() - pos_; }

 private:
  // char may be signed. Without the cast a byte such as 0xc0 could turn negative and spoil the
  // shifts and comparisons.
  unsigned Byte(size_t i) const { return static_cast<unsigned char>(wire_[i]); }

  std::string_view wire_;
  size_t pos_ = 0;
};

base::Error ReadRecords(Reader& r, uint16_t count, std::vector<Record>* out) {
  for (uint16_t i = 0; i < count; ++i) {
    Record rec;
    uint16_t rdlen = 0;
    // The operands run in wire order and stop at the first failure, so rdlen is known before the
    // data is read.
    if (!r.Name(&rec.name) || !r.U16(&rec.type) || !r.U16(&rec.klass) || !r.U32(&rec.ttl) ||
        !r.U16(&rdlen) || !r.Bytes(rdlen, &rec.data))
      return base::Error::New("dns message has a malformed record");
    out->push_back(std::move(rec));
  }
  return {};
}

base::Error WriteRecords(std::string& out, const std::vector<Record>& recs) {
  for (const Record& rec : recs) {
    if (base::Error e = EncodeName(out, rec.name)) return e;
    // The length field has 16 bits; a larger size would wrap in the cast below.
    if (rec.data.size() > 0xffff)
      return base::Error::New("dns record data longer than 65535 bytes");
    Put16(out, rec.type);
    Put16(out, rec.klass);
    Put32(out, rec.ttl);
    Put16(out, static_cast<uint16_t>(rec.data.size()));
    out.append(rec.data);
  }
  return {};
}

}  // namespace

base::Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type) {
  Message m;
  m.id = id;
  m.recursion_desired = true;
  m.questions.push_back(Question{std::string(name), type, kClassIN});
  return Encode(m);
}

base::Result<std::string> Encode(const Message& m) {
  // Checked first because each count is cast to 16 bits below, where 65536 would become 0.
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff)
    return base::Fail("dns message has too many records");
  std::string out;
  Put16(out, m.id);
  // opcode and rcode are masked to four bits so that they cannot spill into their neighbours. A
  // response with recursion desired and available gives 0x8180.
  uint16_t flags = static_cast<uint16_t>(
      (m.response ? 0x8000 : 0) | ((m.opcode & 0xf) << 11) | (m.authoritative ? 0x0400 : 0) |
      (m.truncated ? 0x0200 : 0) | (m.recursion_desired ? 0x0100 : 0) |
      (m.recursion_available ? 0x0080 : 0) | (m.checking_disabled ? 0x0010 : 0) | (m.rcode & 0xf));
  Put16(out, flags);
  Put16(out, static_cast<uint16_t>(m.questions.size()));
  Put16(out, static_cast<uint16_t>(m.answers.size()));
  Put16(out, static_cast<uint16_t>(m.authorities.size()));
  Put16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    if (base::Error e = EncodeName(out, q.name)) return base::Fail(e);
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  // The sections carry no marks of their own. They must follow in the order of the counts above,
  // or a reader would divide them wrongly.
  for (const std::vector<Record>* sec : {&m.answers, &m.authorities, &m.additionals})
    if (base::Error e = WriteRecords(out, *sec)) return base::Fail(e);
  return out;
}

base::Result<Message> Decode(std::string_view wire) {
  if (wire.size() < kHeaderSize) return base::Fail("dns message shorter than its header");
  Reader r(wire);
  Message m;
  uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  // These six results need no check, as the size test above guarantees the 12 bytes.
  r.U16(&m.id);
  r.U16(&flags);
  r.U16(&qd);
  r.U16(&an);
  r.U16(&ns);
  r.U16(&ar);
  m.response = flags & 0x8000;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0xf);
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursion_desired = flags & 0x0100;
  m.recursion_available = flags & 0x0080;
  m.checking_disabled = flags & 0x0010;
  m.rcode = flags & 0xf;
  // Each question takes at least 5 bytes and each record 11: counts that the
  // message cannot hold are refused before anything is reserved.
  if (size_t{qd} * 5 + (size_t{an} + ns + ar) * 11 > r.Left())
    return base::Fail("dns message counts exceed its length");
  // The test above uses the smallest possible sizes, so longer names or data can still run out of
  // bytes here.
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (!r.Name(&q.name) || !r.U16(&q.type) || !r.U16(&q.klass))
      return base::Fail("dns message has a malformed question");
    m.questions.push_back(std::move(q));
  }
  if (base::Error e = ReadRecords(r, an, &m.answers)) return base::Fail(e);
  if (base::Error e = ReadRecords(r, ns, &m.authorities)) return base::Fail(e);
  if (base::Error e = ReadRecords(r, ar, &m.additionals)) return base::Fail(e);
  // Bytes after the last record are ignored, as resolvers ignore them.
  return m;
}

const base::Error& ErrDNSRedirectRefused() {
  return base::Sentinel<ErrDNSRedirectRefused>("DNS redirect refused");
}

bool SameName(std::string_view a, std::string_view b) {
  // At most one dot is removed from each name, so "a.test" equals "a.test." but not "a.test..".
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return base::AsciiLower(a) == base::AsciiLower(b);
}

bool AnswersQuestion(const Message& reply, uint16_t id, std::string_view name, uint16_t type) {
  // The count is tested before front() is called, which needs a question to be there.
  if (reply.id != id || !reply.response || reply.truncated || reply.questions.size() != 1)
    return false;
  const Question& q = reply.questions.front();
  return SameName(q.name, name) && q.type == type && q.klass == kClassIN;
}

std::vector<std::string> AnswerAddresses(const Message& m, uint16_t type) {
  std::vector<std::string> out;
  for (const Record& rec : m.answers) {
    if (rec.type != type || rec.klass != kClassIN) continue;
    // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
    char text[INET6_ADDRSTRLEN] = {};
    if (type == kTypeA && rec.data.size() == 4) {
      if (::inet_ntop(AF_INET, rec.data.data(), text, sizeof text)) out.push_back(text);
    } else if (type == kTypeAAAA && rec.data.size() == 16) {
      // The explicit length is needed because the prefix starts with zero bytes, where a C string
      // would end.
      static constexpr std::string_view mapped("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
      if (std::string_view(rec.data).substr(0, 12) == mapped) {
        if (::inet_ntop(AF_INET, rec.data.data() + 12, text, sizeof text)) out.push_back(text);
      } else if (::inet_ntop(AF_INET6, rec.data.data(), text, sizeof text)) {
        out.push_back(text);
      }
    }
  }
  return out;
}

// Decode takes rcode from four header bits, so from there only 0 to 15 can arrive; 12 to 15 have
// no name and give "RCODE 12" and so on.
std::string RcodeText(uint16_t rcode) {
  switch (rcode) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    case 6:
      return "YXDOMAIN";
    case 7:
      return "YXRRSET";
    case 8:
      return "NXRRSET";
    case 9:
      return "NOTAUTH";
    case 10:
      return "NOTZONE";
    case 11:
      return "DSOTYPENI";
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 19:
      return "BADMODE";
    case 20:
      return "BADNAME";
    case 21:
      return "BADALG";
    case 22:
      return "BADTRUNC";
    case 23:
      return "BADCOOKIE";
    default:
      return "RCODE " + std::to_string(rcode);
  }
}

std::string AData(std::string_view ipv4_bytes) { return std::string(ipv4_bytes); }

base::Result<std::string> NameData(std::string_view name) {
  std::string out;
  if (base::Error e = EncodeName(out, name)) return base::Fail(e);
  return out;
}

base::Result<std::string> MXData(uint16_t preference, std::string_view host) {
  std::string out;
  Put16(out, preference);
  if (base::Error e = EncodeName(out, host)) return base::Fail(e);
  return out;
}

base::Result<std::string> TXTData(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    // The length goes into a single byte, which holds at most 255.
    if (t.size() > 255) return base::Fail("dns character string of " + std::to_string(t.size()) + " bytes");
    out += static_cast<char>(t.size());
    out += t;
  }
  return out;
}

base::Result<std::string> SRVData(uint16_t priority, uint16_t weight, uint16_t port, std::string_view target) {
  std::string out;
  Put16(out, priority);
  Put16(out, weight);
  Put16(out, port);
  if (base::Error e = EncodeName(out, target)) return base::Fail(e);
  return out;
}

// An OPT record carries the payload size in its class field. The first one found counts.
uint16_t EDNS0UDPSize(const Message& m) {
  for (const Record& r : m.additionals) {
    if (r.type == kTypeOPT) return r.klass;
  }
  return 0;
}

// m is taken by value because records are removed from it. The message is encoded anew after each
// removal, which keeps the header's counts in step with the records left.
base::Result<std::string> EncodeTruncated(Message m, size_t limit) {
  auto out = Encode(m);
  if (!out || out->size() <= limit) return out;
  m.truncated = true;
  for (std::vector<Record>* sec : {&m.additionals, &m.authorities, &m.answers}) {
    while (!sec->empty()) {
      sec->pop_back();
      out = Encode(m);
      if (!out || out->size() <= limit) return out;
    }
  }
  return out;
}

}  // namespace tolv::dnswire
