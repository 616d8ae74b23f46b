// SFTP version 3 packet records, the framing of packets on a stream, and the
// decoding of a request packet into its typed record.
//
// Each record's Fields() lists its wire fields in order (fields.h); its
// MarshalBinary and UnmarshalBinary are that list encoded and decoded.
//
// A packet on the wire is a uint32 length counting every byte after it, a
// type byte and the body. Received packets must be 1 to 262144 bytes long.
// MarshalBinary of every record gives the whole packet with four placeholder
// bytes in front of the type byte; the sender fills in the length.
//
// Request records are read by the servers and written by clients (the test
// client among them); reply records are written by the servers and read by
// clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/attrs.h"
#include "internal/sharing/sftp/fields.h"
#include "internal/sharing/sftp/request.h"
#include "internal/sharing/sftp/status.h"
#include "internal/sharing/sftp/wire.h"
#include "internal/foundation/web/conn.h"

namespace tolv::sharing::sftp {

inline constexpr uint32_t kMaxPacketLength = 262144;
inline constexpr uint32_t kProtocolVersion = 3;

inline constexpr std::string_view kExtPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kExtStatVFS = "statvfs@openssh.com";
inline constexpr std::string_view kExtHardlink = "hardlink@openssh.com";
inline constexpr std::string_view kExtFsync = "fsync@openssh.com";

struct ExtensionPair {
  std::string name;
  std::string data;
  static constexpr auto Fields() {
    return std::tuple{fields::String(&ExtensionPair::name), fields::String(&ExtensionPair::data)};
  }
  friend bool operator==(const ExtensionPair&, const ExtensionPair&) = default;
};

// What both servers announce in every VERSION reply, in this order.
const std::vector<ExtensionPair>& AdvertisedExtensions();

// ---- Requests --------------------------------------------------------------

struct InitPacket {
  static constexpr uint8_t kType = kFxpInit;
  uint32_t version = 0;
  std::vector<ExtensionPair> extensions;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&InitPacket::version), fields::Repeated(&InitPacket::extensions)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

struct OpenPacket {
  static constexpr uint8_t kType = kFxpOpen;
  uint32_t id = 0;
  std::string path;
  uint32_t pflags = 0;  // open flags
  uint32_t flags = 0;   // attribute flags
  AttrsValue attrs;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&OpenPacket::id), fields::String(&OpenPacket::path),
                      fields::U32(&OpenPacket::pflags), fields::U32(&OpenPacket::flags),
                      fields::RawAttrs(&OpenPacket::flags, &OpenPacket::attrs)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
  base::Result<FileStat> UnmarshalFileStat(uint32_t attr_flags) const;
};

// Requests whose body is an id and one path.
template <uint8_t T>
struct PathPacket {
  static constexpr uint8_t kType = T;
  uint32_t id = 0;
  std::string path;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&PathPacket::id), fields::String(&PathPacket::path)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

// Requests whose body is an id and one handle.
template <uint8_t T>
struct HandlePacket {
  static constexpr uint8_t kType = T;
  uint32_t id = 0;
  std::string handle;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&HandlePacket::id), fields::String(&HandlePacket::handle)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

using ClosePacket = HandlePacket<kFxpClose>;
using LstatPacket = PathPacket<kFxpLstat>;
using FstatPacket = HandlePacket<kFxpFstat>;
using OpendirPacket = PathPacket<kFxpOpendir>;
using ReaddirPacket = HandlePacket<kFxpReaddir>;
using RemovePacket = PathPacket<kFxpRemove>;
using RmdirPacket = PathPacket<kFxpRmdir>;
using RealpathPacket = PathPacket<kFxpRealpath>;
using StatPacket = PathPacket<kFxpStat>;
using ReadlinkPacket = PathPacket<kFxpReadlink>;

struct ReadPacket {
  static constexpr uint8_t kType = kFxpRead;
  uint32_t id = 0;
  std::string handle;
  uint64_t offset = 0;
  uint32_t len = 0;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&ReadPacket::id), fields::String(&ReadPacket::handle),
                      fields::U64(&ReadPacket::offset), fields::U32(&ReadPacket::len)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

struct WritePacket {
  static constexpr uint8_t kType = kFxpWrite;
  uint32_t id = 0;
  std::string handle;
  uint64_t offset = 0;
  uint32_t length = 0;
  // Refers into the buffer the packet was read into (no copy).
  std::string_view data;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&WritePacket::id), fields::String(&WritePacket::handle),
                      fields::U64(&WritePacket::offset),
                      fields::Data(&WritePacket::length, &WritePacket::data)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

struct SetstatPacket {
  static constexpr uint8_t kType = kFxpSetstat;
  uint32_t id = 0;
  std::string path;
  uint32_t flags = 0;
  AttrsValue attrs;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&SetstatPacket::id), fields::String(&SetstatPacket::path),
                      fields::U32(&SetstatPacket::flags),
                      fields::RawAttrs(&SetstatPacket::flags, &SetstatPacket::attrs)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
  base::Result<FileStat> UnmarshalFileStat(uint32_t attr_flags) const;
};

struct FsetstatPacket {
  static constexpr uint8_t kType = kFxpFsetstat;
  uint32_t id = 0;
  std::string handle;
  uint32_t flags = 0;
  AttrsValue attrs;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&FsetstatPacket::id), fields::String(&FsetstatPacket::handle),
                      fields::U32(&FsetstatPacket::flags),
                      fields::RawAttrs(&FsetstatPacket::flags, &FsetstatPacket::attrs)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
  base::Result<FileStat> UnmarshalFileStat(uint32_t attr_flags) const;
};

struct MkdirPacket {
  static constexpr uint8_t kType = kFxpMkdir;
  uint32_t id = 0;
  std::string path;
  uint32_t flags = 0;
  // Kept as received and never decoded.
  std::string attrs;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&MkdirPacket::id), fields::String(&MkdirPacket::path),
                      fields::U32(&MkdirPacket::flags), fields::Kept(&MkdirPacket::attrs)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  // Writes the id, the path and the flags, no attribute fields.
  std::string MarshalBinary() const;
};

struct RenamePacket {
  static constexpr uint8_t kType = kFxpRename;
  uint32_t id = 0;
  std::string oldpath;
  std::string newpath;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&RenamePacket::id), fields::String(&RenamePacket::oldpath),
                      fields::String(&RenamePacket::newpath)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

// The link target comes first and the link's own path second, the order
// OpenSSH uses.
struct SymlinkPacket {
  static constexpr uint8_t kType = kFxpSymlink;
  uint32_t id = 0;
  std::string targetpath;
  std::string linkpath;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&SymlinkPacket::id), fields::String(&SymlinkPacket::targetpath),
                      fields::String(&SymlinkPacket::linkpath)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

// The four extension requests. Each reads the whole extended body again,
// id and name included.
struct PosixRenamePacket {
  uint32_t id = 0;
  std::string extended_request{kExtPosixRename};
  std::string oldpath;
  std::string newpath;
  static constexpr auto Fields() {
    return std::tuple{
        fields::U32(&PosixRenamePacket::id), fields::String(&PosixRenamePacket::extended_request),
        fields::String(&PosixRenamePacket::oldpath), fields::String(&PosixRenamePacket::newpath)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

struct StatVFSPacket {
  uint32_t id = 0;
  std::string extended_request{kExtStatVFS};
  std::string path;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&StatVFSPacket::id),
                      fields::String(&StatVFSPacket::extended_request),
                      fields::String(&StatVFSPacket::path)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

// Oldpath is the existing file, newpath the new link.
struct HardlinkPacket {
  uint32_t id = 0;
  std::string extended_request{kExtHardlink};
  std::string oldpath;
  std::string newpath;
  static constexpr auto Fields() {
    return std::tuple{
        fields::U32(&HardlinkPacket::id), fields::String(&HardlinkPacket::extended_request),
        fields::String(&HardlinkPacket::oldpath), fields::String(&HardlinkPacket::newpath)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

// The name is written as the extension's and read without a check.
struct FsyncPacket {
  uint32_t id = 0;
  std::string handle;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&FsyncPacket::id), fields::Name(kExtFsync),
                      fields::String(&FsyncPacket::handle)};
  }

  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

using SpecificPacket = std::variant<PosixRenamePacket, StatVFSPacket, HardlinkPacket, FsyncPacket>;

struct ExtendedPacket {
  static constexpr uint8_t kType = kFxpExtended;
  uint32_t id = 0;
  std::string extended_request;
  // The decoded request of a recognised extension.
  std::optional<SpecificPacket> specific;
  // Client side only: bytes written after the name when there is no specific
  // request.
  std::string payload;
  // Read up to the name before the specific request reads the whole body.
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&ExtendedPacket::id),
                      fields::String(&ExtendedPacket::extended_request),
                      fields::Payload(&ExtendedPacket::payload)};
  }

  // Recognises the four extensions by their full names, byte for byte. Any
  // other name fails with an error whose cause is ErrUnknownExtendedPacket().
  base::Error UnmarshalBinary(std::string_view body);
  std::string MarshalBinary() const;
};

using RequestPacket =
    std::variant<InitPacket, OpenPacket, ClosePacket, ReadPacket, WritePacket, LstatPacket,
                 FstatPacket, SetstatPacket, FsetstatPacket, OpendirPacket, ReaddirPacket,
                 RemovePacket, MkdirPacket, RmdirPacket, RealpathPacket, StatPacket, RenamePacket,
                 ReadlinkPacket, SymlinkPacket, ExtendedPacket>;

uint32_t PacketId(const RequestPacket& p);
uint8_t PacketType(const RequestPacket& p);
std::string MarshalRequest(const RequestPacket& p);
// True for the request kinds that change the file system: write, setstat,
// fsetstat, remove, mkdir, rmdir, rename, symlink, an open with the write
// flag, and the posix-rename and hardlink extensions.
bool ChangesFileSystem(const RequestPacket& p);

// A new record of the type's kind filled from body. A type outside the table
// fails with "unhandled packet type: <name>" and no record; a body that does
// not decode gives the record together with the error (the serve loops go on
// with an unrecognised extension and end the connection on anything else).
struct Decoded {
  std::optional<RequestPacket> packet;
  base::Error err;
};
Decoded MakePacket(uint8_t type, std::string_view body);

// ---- Replies ---------------------------------------------------------------

// The two-part replies (MarshalPacket) split their fields at the Split.

struct VersionReply {
  uint32_t version = kProtocolVersion;
  std::vector<ExtensionPair> extensions;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&VersionReply::version),
                      fields::Repeated(&VersionReply::extensions)};
  }
  std::string MarshalBinary() const;
};

struct StatusReply {
  uint32_t id = 0;
  StatusError status;
  // Type, id and code in the header; message and language tag after it.
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&StatusReply::id),
                      fields::U32(&StatusReply::status, &StatusError::code), fields::Split{},
                      fields::String(&StatusReply::status, &StatusError::msg),
                      fields::String(&StatusReply::status, &StatusError::lang)};
  }
  std::string MarshalBinary() const;
};

struct HandleReply {
  uint32_t id = 0;
  std::string handle;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&HandleReply::id), fields::String(&HandleReply::handle)};
  }
  std::string MarshalBinary() const;
};

// ---- Pages -----------------------------------------------------------------

// A pool of 256 KiB buffers, enough for the largest packet received. A
// request takes its pages under its order id (its receive buffer, the buffer
// of its read reply) and they all come back at once after its reply was
// sent. Free pages are reused last-released first; the pool grows to the
// number of requests in flight and shrinks only through Free. Safe for
// concurrent use.
class PageAllocator {
 public:
  static constexpr size_t kPageSize = kMaxPacketLength;
  using Page = std::shared_ptr<char[]>;

  // A page of kPageSize bytes, held under order_id until ReleasePages.
  Page GetPage(uint32_t order_id);
  // Every page taken under order_id becomes free, in the order taken.
  void ReleasePages(uint32_t order_id);
  // Drops the free pages and forgets the ones in use (whoever still holds one
  // keeps it alive; it just never comes back).
  void Free();
  size_t FreePages() const;

 private:
  mutable std::mutex mu_;
  std::vector<Page> available_;
  std::unordered_map<uint32_t, std::vector<Page>> used_;
};

// A data reply kept in one buffer with room for its 13-byte header in front
// of the data, so a read is answered from the buffer it was read into and
// goes out with one write. The buffer is a string of its own or a page.
class DataReply {
 public:
  static constexpr size_t kHeader = 13;
  // In a page the data start at this offset, the header right before them:
  // the kernel copies file data fastest to an aligned address.
  static constexpr size_t kPageDataOffset = 64;
  static constexpr size_t kPageRoom = PageAllocator::kPageSize - kPageDataOffset;
  DataReply() : buf_(kHeader, '\0') {}
  // A reply whose data are n bytes to be filled through space().
  DataReply(uint32_t id, size_t n);
  // The same in a page (n at most kPageRoom).
  DataReply(uint32_t id, size_t n, PageAllocator::Page page);
  DataReply(uint32_t id, std::string_view data);

  uint32_t id = 0;
  std::span<char> space() { return {Base() + kHeader, len_ - kHeader}; }
  std::string_view data() const { return {Base() + kHeader, len_ - kHeader}; }
  // Keeps the first n data bytes.
  void Truncate(size_t n);
  // The whole packet, the header written into the room in front.
  std::string MarshalBinary() &&;
  std::string MarshalBinary() const&;
  base::Error UnmarshalBinary(std::string_view body);

 private:
  friend struct DataReplyAccess;
  static constexpr size_t kPageLead = kPageDataOffset - kHeader;
  char* Base() { return page_ ? page_.get() + kPageLead : buf_.data(); }
  const char* Base() const { return page_ ? page_.get() + kPageLead : buf_.data(); }
  void WriteHeader();

  std::string buf_;
  PageAllocator::Page page_;
  size_t len_ = kHeader;  // header and data
};

struct NameEntry {
  std::string name;
  std::string long_name;
  uint32_t flags = 0;
  FileStat attrs;
  static constexpr auto Fields() {
    return std::tuple{fields::String(&NameEntry::name), fields::String(&NameEntry::long_name),
                      fields::U32(&NameEntry::flags),
                      fields::Attrs(&NameEntry::flags, &NameEntry::attrs)};
  }
};

struct NameReply {
  uint32_t id = 0;
  std::vector<NameEntry> entries;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&NameReply::id), fields::Count(&NameReply::entries),
                      fields::Split{}, fields::Items(&NameReply::entries)};
  }
  std::string MarshalBinary() const;
};

struct AttrsReply {
  uint32_t id = 0;
  uint32_t flags = 0;
  FileStat attrs;
  static constexpr auto Fields() {
    return std::tuple{fields::U32(&AttrsReply::id), fields::U32(&AttrsReply::flags),
                      fields::Attrs(&AttrsReply::flags, &AttrsReply::attrs)};
  }
  std::string MarshalBinary() const;
};

using Reply =
    std::variant<VersionReply, StatusReply, HandleReply, DataReply, NameReply, AttrsReply, StatVFS>;

std::string MarshalStatVFS(const StatVFS& s);
// The whole packet of a reply (length still to be filled in).
std::string MarshalReply(Reply&& r);
uint8_t ReplyType(const Reply& r);
// A reply record read from its type and body (the client's side).
base::Result<Reply> ParseReply(uint8_t type, std::string_view body);
// The reply record that answers a request id with the status of err.
StatusReply StatusReplyFor(uint32_t id, const base::Error& err);
NameEntry NameEntryFor(const FileInfo& fi, std::string long_name);

// ---- Framing ---------------------------------------------------------------

// One packet as received: its type and its body, which stays in the buffer
// it was read into.
struct RawPacket {
  uint8_t type = 0;
  std::shared_ptr<char[]> buffer;
  size_t length = 0;  // type byte and body
  std::string_view body() const {
    return length ? std::string_view(buffer.get() + 1, length - 1) : std::string_view();
  }
};

// Reads exactly one packet: one read for the length, one for the body (more
// only when the stream delivers less). A clean end between packets returns
// base::ErrEOF() itself. With pages the body goes into a page taken under
// order_id, the id the packet is about to get.
base::Result<RawPacket> RecvPacket(web::Conn& conn, PageAllocator* pages = nullptr,
                                   uint32_t order_id = 0);

// Receives packets one after another from one stream, with a little
// read-ahead: each read asks for the rest of the current packet and up to
// kLookahead bytes more, so the next packet's length, and often whole small
// requests, arrive without a read of their own. Results and errors are
// RecvPacket's. The bytes read ahead belong to this receiver: once it is in
// use, nothing else may read the stream.
class PacketReceiver {
 public:
  static constexpr size_t kLookahead = 4096;
  explicit PacketReceiver(web::Conn& conn) : conn_(conn) {}
  // Before a read that would wait for input, and only while pending()
  // says so, calls flush(): a reader that holds replies back sends them
  // before it waits.
  void SetBeforeWait(std::function<bool()> pending, std::function<void()> flush) {
    pending_ = std::move(pending);
    flush_ = std::move(flush);
  }
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;

  base::Result<RawPacket> Recv(PageAllocator* pages = nullptr, uint32_t order_id = 0);
  // Whether the next packet has begun to arrive: bytes read ahead, or input
  // waiting on the stream.
  bool InputReady() { return ahead_end_ > ahead_begin_ || conn_.InputReady(); }
  // Bytes read ahead and not yet handed out.
  size_t Buffered() const { return ahead_end_ - ahead_begin_; }
  // Whether the next packet is whole in the read-ahead, so that the next
  // Recv returns without reading.
  bool PacketBuffered() const {
    return Buffered() >= 4 && Buffered() - 4 >= wire::GetU32(ahead_ + ahead_begin_);
  }

 private:
  // A read is about to happen: flushes what the owner holds if the read
  // would wait.
  void BeforeRead() {
    if (pending_ && pending_() && !conn_.InputReady()) flush_();
  }

  web::Conn& conn_;
  std::function<bool()> pending_;
  std::function<void()> flush_;
  char ahead_[kLookahead];
  size_t ahead_begin_ = 0;
  size_t ahead_end_ = 0;
};

// Fills in the length of a packet made by MarshalBinary and writes it with
// one write.
base::Error SendPacket(web::Conn& conn, std::string& packet);

// A reply in its two-part form: a header that begins with four bytes of room
// for the length, and a payload that follows it on the stream without being
// copied behind it. A data reply is one part: its buffer already holds the
// header in front of the data.
struct WirePacket {
  std::string head;
  std::string payload;
  // When set, the header is the page_len bytes at page_off of this page
  // instead of head.
  PageAllocator::Page page;
  size_t page_off = 0;
  size_t page_len = 0;

  std::span<char> header() {
    return page ? std::span<char>(page.get() + page_off, page_len) : std::span<char>(head);
  }
  size_t size() const { return (page ? page_len : head.size()) + payload.size(); }
  // Header and payload joined (what MarshalBinary gives).
  std::string Joined() const;
  // Writes the total length into the header's first four bytes.
  void SetLength();

  static WirePacket FromBinary(std::string packet);
};

// The two-part form of a reply: data, name, status and statvfs replies split
// their variable tail off as the payload; the others are one part.
WirePacket MarshalPacket(Reply&& r);
// Writes packets back to back: the length of each filled in, all their parts
// gathered into as few writes as the stream allows.
base::Error SendPackets(web::Conn& conn, std::span<WirePacket> packets);

}  // namespace tolv::sharing::sftp
