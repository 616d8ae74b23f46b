// The DNS message format of RFC 1035 as DNS-over-HTTPS carries it: building
// a query, decoding a reply (header, questions, resource records with name
// compression) and walking its A and AAAA answers. The decoder is bounded:
// hostile bytes give an error, never a crash or an endless loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::dnswire {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint16_t kRcodeNoError = 0;
inline constexpr uint16_t kRcodeServerFailure = 2;
inline constexpr uint16_t kRcodeNXDomain = 3;

struct Question {
  std::string name;  // dotted, with the final "." ("example.test.")
  uint16_t type = 0;
  uint16_t klass = kClassIN;
};

struct Record {
  std::string name;  // dotted, with the final "."
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  std::string data;  // the raw RDATA
};

struct Message {
  uint16_t id = 0;
  bool response = false;  // QR
  uint8_t opcode = 0;
  bool authoritative = false;        // AA
  bool truncated = false;            // TC
  bool recursion_desired = false;    // RD
  bool recursion_available = false;  // RA
  bool checking_disabled = false;    // CD
  uint16_t rcode = 0;                // the header's 4-bit response code
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// A standard query with recursion desired and one question of class IN.
// name must be fully qualified (end in "."); "." alone is the root. Labels
// are 1 to 63 bytes, the whole name at most 255 bytes on the wire.
base::Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type);

// Encodes a message (no name compression). Used to answer in tests and by
// the fakes; fails for names that cannot be encoded or more than 65535
// records in a section.
base::Result<std::string> Encode(const Message& m);

// Decodes a message. Compression pointers must point backwards; bytes after
// the last record are ignored.
base::Result<Message> Decode(std::string_view wire);

// Whether a reply answers the query: the same id, the response bit set, the
// truncation bit clear, and exactly one question whose name equals the
// query's ignoring ASCII case, with the query's type and class IN.
bool AnswersQuestion(const Message& reply, uint16_t id, std::string_view name, uint16_t type);

// The addresses of the answers of type (kTypeA or kTypeAAAA) in answer
// order, as text; an IPv4-mapped AAAA becomes its IPv4 address. Records of
// other types (a CNAME) and records whose data has the wrong length are
// skipped.
std::vector<std::string> AnswerAddresses(const Message& m, uint16_t type);

// The mnemonic of a response code from the IANA registry ("NXDOMAIN"), or
// "RCODE <n>" for a code without one. 0 is "NOERROR".
std::string RcodeText(uint16_t rcode);

// "DNS redirect refused": what every DNS-over-HTTPS client of the program
// gives for a redirect answer.
const base::Error& ErrDNSRedirectRefused();

// ---- Answers -------------------------------------------------------------

// RDATA of the record types a server answers with. Names are written
// uncompressed; each fails only for a name that cannot be encoded.
std::string AData(std::string_view ipv4_bytes);
base::Result<std::string> NameData(std::string_view name);  // NS, CNAME
base::Result<std::string> MXData(uint16_t preference, std::string_view host);
// Each text becomes one character string; a text over 255 bytes fails.
base::Result<std::string> TXTData(const std::vector<std::string>& texts);
base::Result<std::string> SRVData(uint16_t priority, uint16_t weight, uint16_t port, std::string_view target);

// The UDP payload size that the message's OPT record advertises (EDNS0), or
// 0 when it has none.
uint16_t EDNS0UDPSize(const Message& m);

// Encodes m to at most limit bytes: when it does not fit, whole records are
// dropped from the end (additional, then authority, then answer records) and
// the truncated flag is set.
base::Result<std::string> EncodeTruncated(Message m, size_t limit);

// Whether two names are equal ignoring ASCII case and a final ".".
bool SameName(std::string_view a, std::string_view b);

}  // namespace tolv::dnswire
