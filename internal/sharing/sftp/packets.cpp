/*
 * Turns SFTP records into packet bytes and back, and moves those packets over a connection. Most
 * records go through the field lists; data replies keep their bytes behind a reserved header so
 * that the data need not be copied again. Incoming bytes become a RawPacket, whose type byte
 * selects the record in MakePacket or ParseReply. Outgoing packets start with four zero bytes, and
 * the send functions write the length there once the size is final. Page buffers are handed out
 * under an order id and must be released by that same id.
 */
#include "internal/sharing/sftp/packets.h"

#include <algorithm>
#include <cstring>

#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::sftp {

namespace {

using wire::AppendU8;

// Gives the same five leading bytes as fields::Marshal, for MarshalPacket, which encodes into two
// buffers and cannot use that function.
std::string Begin(uint8_t type) {
  std::string buf(4, '\0');
  AppendU8(buf, type);
  return buf;
}

template <class R>
std::string Marshal(uint8_t type, const R& r) {
  return fields::Marshal(type, r, R::Fields());
}

// The view is taken by value, so the caller's view does not move; bytes left after the last field
// go unreported.
template <class R>
base::Error Unmarshal(std::string_view in, R& r) {
  return fields::Decode(in, r, R::Fields());
}

// The statfs record of an extended reply: the id, then eleven uint64s.
constexpr auto StatVFSFields() {
  using S = StatVFS;
  // The Split leaves 9 bytes in the first buffer (length, type, id) and 11 * 8 = 88 in the second.
  // Encoded into one buffer, they make a packet of 97 bytes.
  return std::tuple{fields::U32(&S::id),     fields::Split{},         fields::U64(&S::bsize),
                    fields::U64(&S::frsize), fields::U64(&S::blocks), fields::U64(&S::bfree),
                    fields::U64(&S::bavail), fields::U64(&S::files),  fields::U64(&S::ffree),
                    fields::U64(&S::favail), fields::U64(&S::fsid),   fields::U64(&S::flag),
                    fields::U64(&S::namemax)};
}

}  // namespace

const std::vector<ExtensionPair>& AdvertisedExtensions() {
  // Built on the first call and kept for the life of the program, so the reference stays valid. A
  // name added here also needs a branch in ExtendedPacket::UnmarshalBinary, or requests for it
  // fail as unknown.
  static const std::vector<ExtensionPair> list = {
      {std::string(kExtHardlink), "1"},
      {std::string(kExtPosixRename), "1"},
      {std::string(kExtStatVFS), "2"},
      {std::string(kExtFsync), "1"},
  };
  return list;
}

// ---- Requests --------------------------------------------------------------

base::Error InitPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string InitPacket::MarshalBinary() const { return Marshal(kType, *this); }

base::Error OpenPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string OpenPacket::MarshalBinary() const { return Marshal(kType, *this); }
// Decodes the stored attributes on demand, using the flags the caller passes in; the packet itself
// is not changed.
base::Result<FileStat> OpenPacket::UnmarshalFileStat(uint32_t attr_flags) const {
  return UnmarshalAttrsValue(attr_flags, attrs);
}

template <uint8_t T>
base::Error PathPacket<T>::UnmarshalBinary(std::string_view in) {
  return Unmarshal(in, *this);
}
template <uint8_t T>
std::string PathPacket<T>::MarshalBinary() const {
  return Marshal(kType, *this);
}

template <uint8_t T>
base::Error HandlePacket<T>::UnmarshalBinary(std::string_view in) {
  return Unmarshal(in, *this);
}
template <uint8_t T>
std::string HandlePacket<T>::MarshalBinary() const {
  return Marshal(kType, *this);
}

// The template bodies live in this .cpp, so other translation units can link only against the
// types instantiated here. A new path or handle packet type needs a line of its own.
template struct PathPacket<kFxpLstat>;
template struct PathPacket<kFxpOpendir>;
template struct PathPacket<kFxpRemove>;
template struct PathPacket<kFxpRmdir>;
template struct PathPacket<kFxpRealpath>;
template struct PathPacket<kFxpStat>;
template struct PathPacket<kFxpReadlink>;
template struct HandlePacket<kFxpClose>;
template struct HandlePacket<kFxpFstat>;
template struct HandlePacket<kFxpReaddir>;

base::Error ReadPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string ReadPacket::MarshalBinary() const { return Marshal(kType, *this); }

base::Error WritePacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string WritePacket::MarshalBinary() const { return Marshal(kType, *this); }

base::Error SetstatPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string SetstatPacket::MarshalBinary() const { return Marshal(kType, *this); }
base::Result<FileStat> SetstatPacket::UnmarshalFileStat(uint32_t attr_flags) const {
  return UnmarshalAttrsValue(attr_flags, attrs);
}

base::Error FsetstatPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string FsetstatPacket::MarshalBinary() const { return Marshal(kType, *this); }
base::Result<FileStat> FsetstatPacket::UnmarshalFileStat(uint32_t attr_flags) const {
  return UnmarshalAttrsValue(attr_flags, attrs);
}

base::Error MkdirPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string MkdirPacket::MarshalBinary() const { return Marshal(kType, *this); }

base::Error RenamePacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string RenamePacket::MarshalBinary() const { return Marshal(kType, *this); }

base::Error SymlinkPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string SymlinkPacket::MarshalBinary() const { return Marshal(kType, *this); }

base::Error PosixRenamePacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
// This and the other extension records go out under the shared extended type, so a receiver tells
// them apart by the request name, not by the type byte.
std::string PosixRenamePacket::MarshalBinary() const { return Marshal(kFxpExtended, *this); }

base::Error StatVFSPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string StatVFSPacket::MarshalBinary() const { return Marshal(kFxpExtended, *this); }

base::Error HardlinkPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string HardlinkPacket::MarshalBinary() const { return Marshal(kFxpExtended, *this); }

base::Error FsyncPacket::UnmarshalBinary(std::string_view in) { return Unmarshal(in, *this); }
std::string FsyncPacket::MarshalBinary() const { return Marshal(kFxpExtended, *this); }

// Reads the body twice: first for the request name, then again from its first byte with the record
// that name selects. This works because Unmarshal does not advance the view.
base::Error ExtendedPacket::UnmarshalBinary(std::string_view body) {
  if (base::Error err = Unmarshal(body, *this)) return err;
  auto decode = [&](auto rec) -> base::Error {
    base::Error err = rec.UnmarshalBinary(body);
    // The record is stored even when its decoding failed, so the fields read before the error
    // remain available.
    specific = std::move(rec);
    return err;
  };
  if (extended_request == kExtPosixRename) return decode(PosixRenamePacket{});
  if (extended_request == kExtStatVFS) return decode(StatVFSPacket{});
  if (extended_request == kExtHardlink) return decode(HardlinkPacket{});
  if (extended_request == kExtFsync) return decode(FsyncPacket{});
  // Clears a record left from an earlier decode, which would otherwise be taken for this request's
  // by MarshalBinary and ChangesFileSystem.
  specific.reset();
  return ErrUnknownExtendedPacket();
}

std::string ExtendedPacket::MarshalBinary() const {
  // A decoded record replaces the outer fields entirely: changing the name on this packet has no
  // effect on the bytes while specific is set.
  if (specific) return std::visit([](const auto& s) { return s.MarshalBinary(); }, *specific);
  return Marshal(kType, *this);
}

uint32_t PacketId(const RequestPacket& p) {
  return std::visit(
      [](const auto& r) -> uint32_t {
        if constexpr (requires { r.id; }) {
          return r.id;
        } else {
          // A record without an id member reports 0, which is also a possible id, so the result
          // alone does not tell the two cases apart.
          return 0;
        }
      },
      p);
}

uint8_t PacketType(const RequestPacket& p) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kType; }, p);
}

std::string MarshalRequest(const RequestPacket& p) {
  return std::visit([](const auto& r) { return r.MarshalBinary(); }, p);
}

// Sorts by type first, then looks inside the two types whose effect depends on their content. A
// type not listed counts as making no change.
bool ChangesFileSystem(const RequestPacket& p) {
  switch (PacketType(p)) {
    case kFxpWrite:
    case kFxpSetstat:
    case kFxpFsetstat:
    case kFxpRemove:
    case kFxpMkdir:
    case kFxpRmdir:
    case kFxpRename:
    case kFxpSymlink:
      return true;
    case kFxpOpen:
      // An open counts when its write flag is set; the other open flags are not looked at.
      return std::get<OpenPacket>(p).pflags & kOpenWrite;
    case kFxpExtended: {
      const auto& ext = std::get<ExtendedPacket>(p);
      // An extended request that was not recognised has no record and counts as making no change;
      // so do statvfs and fsync below.
      if (!ext.specific) return false;
      return std::holds_alternative<PosixRenamePacket>(*ext.specific) ||
             std::holds_alternative<HardlinkPacket>(*ext.specific);
    }
  }
  return false;
}

Decoded MakePacket(uint8_t type, std::string_view body) {
  Decoded d;
  // Keeps the record along with the error, so a caller can still use what was read from a damaged
  // packet. ParseReply, by contrast, returns no record on failure.
  auto make = [&](auto rec) {
    d.err = rec.UnmarshalBinary(body);
    d.packet = std::move(rec);
  };
  switch (type) {
    case kFxpInit:
      make(InitPacket{});
      break;
    case kFxpOpen:
      make(OpenPacket{});
      break;
    case kFxpClose:
      make(ClosePacket{});
      break;
    case kFxpRead:
      make(ReadPacket{});
      break;
    case kFxpWrite:
      make(WritePacket{});
      break;
    case kFxpLstat:
      make(LstatPacket{});
      break;
    case kFxpFstat:
      make(FstatPacket{});
      break;
    case kFxpSetstat:
      make(SetstatPacket{});
      break;
    case kFxpFsetstat:
      make(FsetstatPacket{});
      break;
    case kFxpOpendir:
      make(OpendirPacket{});
      break;
    case kFxpReaddir:
      make(ReaddirPacket{});
      break;
    case kFxpRemove:
      make(RemovePacket{});
      break;
    case kFxpMkdir:
      make(MkdirPacket{});
      break;
    case kFxpRmdir:
      make(RmdirPacket{});
      break;
    case kFxpRealpath:
      make(RealpathPacket{});
      break;
    case kFxpStat:
      make(StatPacket{});
      break;
    case kFxpRename:
      make(RenamePacket{});
      break;
    case kFxpReadlink:
      make(ReadlinkPacket{});
      break;
    case kFxpSymlink:
      make(SymlinkPacket{});
      break;
    case kFxpExtended:
      make(ExtendedPacket{});
      break;
    default:
      // No record is stored for an unknown type, so d.packet stays as Decoded starts it and the
      // error is what the caller has to go by.
      d.err = base::Error::New("unhandled packet type: " + std::string(PacketTypeName(type)));
  }
  return d;
}

// ---- Replies ---------------------------------------------------------------

std::string VersionReply::MarshalBinary() const { return Marshal(kFxpVersion, *this); }
std::string StatusReply::MarshalBinary() const { return Marshal(kFxpStatus, *this); }
std::string HandleReply::MarshalBinary() const { return Marshal(kFxpHandle, *this); }

DataReply::DataReply(uint32_t id_in, size_t n) : id(id_in), len_(kHeader + n) {
  // No zero fill: the reader overwrites what it returns and Truncate drops
  // the rest.
  buf_.resize_and_overwrite(kHeader + n, [](char*, size_t len) { return len; });
}

// The size is cut to what a page can hold, so a large request gets room for less data than it
// asked for.
DataReply::DataReply(uint32_t id_in, size_t n, PageAllocator::Page page)
    : id(id_in), page_(std::move(page)), len_(kHeader + std::min(n, kPageRoom)) {}

DataReply::DataReply(uint32_t id_in, std::string_view data)
    : id(id_in), len_(kHeader + data.size()) {
  // Reserving the full size first means the header space and the data need one allocation at most.
  buf_.reserve(kHeader + data.size());
  buf_.assign(kHeader, '\0');
  buf_ += data;
}

// Can only shrink the reply: with 100 data bytes, Truncate(40) leaves 40, and Truncate(200) after
// that still leaves 40. A page keeps its size and only the recorded length changes.
void DataReply::Truncate(size_t n) {
  len_ = kHeader + std::min(n, len_ - kHeader);
  if (!page_) buf_.resize(len_);
}

// Fills 13 bytes: the length at 0, left zero until sending, the type at 4, the id at 5 and the
// data count at 9. The count comes from len_, so this must run after the last Truncate.
void DataReply::WriteHeader() {
  char* p = Base();
  std::memset(p, 0, 4);
  p[4] = static_cast<char>(kFxpData);
  wire::PutU32(p + 5, id);
  wire::PutU32(p + 9, static_cast<uint32_t>(len_ - kHeader));
}

std::string DataReply::MarshalBinary() && {
  WriteHeader();
  // A page cannot become a string without a copy; the reply's own buffer is moved out instead,
  // which leaves the reply without its data.
  if (page_) return std::string(Base(), len_);
  return std::move(buf_);
}

std::string DataReply::MarshalBinary() const& {
  // Writing the header changes the buffer, so a const reply is encoded through a copy.
  DataReply copy(id, data());
  return std::move(copy).MarshalBinary();
}

base::Error DataReply::UnmarshalBinary(std::string_view in) {
  auto got_id = wire::ReadU32(in);
  if (!got_id) return got_id.error();
  id = *got_id;
  auto length = wire::ReadU32(in);
  if (!length) return length.error();
  if (in.size() < *length) return ErrPacketTooShort();
  // The code picks the page over buf_ whenever one is set, so it must be dropped before the new
  // data goes into buf_. On the errors above, the old data stays in place, though the id may
  // already be the new one.
  page_.reset();
  buf_.assign(kHeader, '\0');
  buf_.append(in.substr(0, *length));
  len_ = buf_.size();
  return {};
}

std::string NameReply::MarshalBinary() const { return Marshal(kFxpName, *this); }
std::string AttrsReply::MarshalBinary() const { return Marshal(kFxpAttrs, *this); }

std::string MarshalStatVFS(const StatVFS& s) {
  return fields::Marshal(kFxpExtendedReply, s, StatVFSFields());
}

std::string MarshalReply(Reply&& r) {
  return std::visit(
      [](auto&& rec) -> std::string {
        using T = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, StatVFS>) {
          return MarshalStatVFS(rec);
        } else if constexpr (std::is_same_v<T, DataReply>) {
          // rec is a named variable and so an lvalue; without the move, the copying overload would
          // be chosen.
          return std::move(rec).MarshalBinary();
        } else {
          return rec.MarshalBinary();
        }
      },
      std::move(r));
}

uint8_t ReplyType(const Reply& r) {
  // Indexed by the variant's position, so the entries must stay in the order of the alternatives
  // in Reply; a new alternative needs its entry at the same place.
  static constexpr uint8_t kTypes[] = {kFxpVersion, kFxpStatus, kFxpHandle,       kFxpData,
                                       kFxpName,    kFxpAttrs,  kFxpExtendedReply};
  return kTypes[r.index()];
}

namespace {

template <class R>
base::Error ParseInto(std::string_view in, R& r) {
  return Unmarshal(in, r);
}

// This overload and the next are preferred to the template for their types: one has its field list
// outside the record, the other a decoder of its own.
base::Error ParseInto(std::string_view in, StatVFS& s) {
  return fields::Decode(in, s, StatVFSFields());
}

base::Error ParseInto(std::string_view in, DataReply& r) { return r.UnmarshalBinary(in); }

}  // namespace

base::Result<Reply> ParseReply(uint8_t type, std::string_view body) {
  auto parse = [&](auto rec) -> base::Result<Reply> {
    if (base::Error err = ParseInto(body, rec)) return base::Fail(err);
    return Reply(std::move(rec));
  };
  switch (type) {
    case kFxpVersion:
      return parse(VersionReply{});
    case kFxpStatus:
      return parse(StatusReply{});
    case kFxpHandle:
      return parse(HandleReply{});
    case kFxpData:
      return parse(DataReply{});
    case kFxpName:
      return parse(NameReply{});
    case kFxpAttrs:
      return parse(AttrsReply{});
    case kFxpExtendedReply:
      // Extended replies are all read as statvfs records, whatever request they answer.
      return parse(StatVFS{});
  }
  return base::Fail("unhandled packet type: " + std::string(PacketTypeName(type)));
}

StatusReply StatusReplyFor(uint32_t id, const base::Error& err) {
  return StatusReply{id, StatusFromError(err)};
}

NameEntry NameEntryFor(const FileInfo& fi, std::string long_name) {
  // The flags and the values come from one call and are stored together, so the flags match the
  // attributes they describe.
  auto [flags, st] = FileStatFromInfo(fi);
  return NameEntry{fi.name, std::move(long_name), flags, std::move(st)};
}

// ---- Framing ---------------------------------------------------------------

namespace {

// Reads until buf is full; returns how many bytes arrived and the error that
// stopped it (ErrEOF for an end of stream).
size_t ReadFull(web::Conn& conn, char* buf, size_t n, base::Error* err) {
  size_t got = 0;
  while (got < n) {
    // A read may return fewer bytes than asked for, so each one continues where the last stopped.
    auto r = conn.Read(buf + got, n - got);
    if (!r) {
      *err = r.error();
      return got;
    }
    // Zero bytes count as the end of the stream; without this test the loop would never finish.
    if (*r == 0) {
      *err = base::ErrEOF();
      return got;
    }
    got += *r;
  }
  return got;
}

}  // namespace

base::Result<RawPacket> RecvPacket(web::Conn& conn, PageAllocator* pages, uint32_t order_id) {
  char head[4];
  base::Error err;
  size_t got = ReadFull(conn, head, 4, &err);
  if (got < 4) {
    // A stream that ends before the first byte ended between packets, and plain ErrEOF tells the
    // caller so. After one to three bytes the same end is reported as unexpected.
    if (got == 0 && err == base::ErrEOF()) return base::Fail(err);
    if (err == base::ErrEOF()) err = base::ErrUnexpectedEOF();
    return base::Fail(base::WithCause(
        "error reading packet length: " + std::to_string(got) + " of 4: " + err.message(), err));
  }
  uint32_t length = wire::GetU32(head);
  // Both limits are checked before a buffer is obtained, so the length on the wire cannot ask for
  // more than the maximum. Zero is refused because the type byte counts as part of the length.
  if (length > kMaxPacketLength) return base::Fail(ErrPacketTooLong());
  if (length == 0) return base::Fail(ErrPacketTooShort());
  RawPacket p;
  // A page is not checked against the length, so kPageSize must be at least kMaxPacketLength. The
  // page stays booked under order_id even if the read below fails, until ReleasePages is called
  // for it.
  p.buffer = pages ? pages->GetPage(order_id) : std::make_shared_for_overwrite<char[]>(length);
  p.length = length;
  got = ReadFull(conn, p.buffer.get(), length, &err);
  if (got < length) {
    if (err == base::ErrEOF()) err = base::ErrUnexpectedEOF();
    std::string text = "error reading packet body: " + std::to_string(got) + " of " +
                       std::to_string(length) + ": ";
    // The type can be named only if its byte arrived; otherwise buffer[0] holds nothing from this
    // packet.
    if (got > 0) {
      text += "(" + std::string(PacketTypeName(static_cast<uint8_t>(p.buffer[0]))) + ") ";
    }
    return base::Fail(base::WithCause(text + err.message(), err));
  }
  p.type = static_cast<uint8_t>(p.buffer[0]);
  return p;
}

// Works like RecvPacket with fewer reads, as one read may bring the end of this packet and the
// start of the next. Surplus bytes wait in ahead_ for the next call, so anything else reading from
// the same connection would miss them.
base::Result<RawPacket> PacketReceiver::Recv(PageAllocator* pages, uint32_t order_id) {
  base::Error err;
  // The length: from the bytes read ahead, topped up by reads of up to a
  // whole read-ahead buffer.
  if (Buffered() < 4 && ahead_begin_ > 0) {
    // Moves the few bytes left over to the front, so the next read has the rest of the buffer to
    // fill. With begin 60 and end 62, two bytes move to 0 and the indexes become 0 and 2. The end
    // must be lowered before begin is cleared.
    std::memmove(ahead_, ahead_ + ahead_begin_, Buffered());
    ahead_end_ -= ahead_begin_;
    ahead_begin_ = 0;
  }
  while (Buffered() < 4) {
    // Runs ahead of each connection read, here and in the body loop, and not at all when buffered
    // bytes are enough.
    BeforeRead();
    auto r = conn_.Read(ahead_ + ahead_end_, kLookahead - ahead_end_);
    if (!r) {
      err = r.error();
      break;
    }
    if (*r == 0) {
      err = base::ErrEOF();
      break;
    }
    ahead_end_ += *r;
  }
  if (Buffered() < 4) {
    size_t got = Buffered();
    if (got == 0 && err == base::ErrEOF()) return base::Fail(err);
    if (err == base::ErrEOF()) err = base::ErrUnexpectedEOF();
    return base::Fail(base::WithCause(
        "error reading packet length: " + std::to_string(got) + " of 4: " + err.message(), err));
  }
  uint32_t length = wire::GetU32(ahead_ + ahead_begin_);
  ahead_begin_ += 4;
  if (length > kMaxPacketLength) return base::Fail(ErrPacketTooLong());
  if (length == 0) return base::Fail(ErrPacketTooShort());

  // The body: what was read ahead, then reads straight into the packet's
  // buffer that also take in the start of what follows, as far as the
  // buffer has room behind the packet.
  const size_t room = pages ? PageAllocator::kPageSize : length + kLookahead;
  RawPacket p;
  p.buffer = pages ? pages->GetPage(order_id) : std::make_shared_for_overwrite<char[]>(room);
  p.length = length;
  // Takes no more than this packet's share. With 30 bytes buffered and a length of 10, 4 go to the
  // length and 10 to the body, and 16 stay for the next call without any read.
  size_t got = std::min<size_t>(Buffered(), length);
  std::memcpy(p.buffer.get(), ahead_ + ahead_begin_, got);
  ahead_begin_ += got;
  // At most kLookahead bytes past the packet are asked for, because that surplus has to fit into
  // ahead_ afterwards; a smaller page limits it further.
  const size_t want = std::min<size_t>(room, length + kLookahead);
  while (got < length) {
    BeforeRead();
    auto r = conn_.Read(p.buffer.get() + got, want - got);
    if (!r) {
      err = r.error();
      break;
    }
    if (*r == 0) {
      err = base::ErrEOF();
      break;
    }
    got += *r;
  }
  if (got < length) {
    if (err == base::ErrEOF()) err = base::ErrUnexpectedEOF();
    std::string text = "error reading packet body: " + std::to_string(got) + " of " +
                       std::to_string(length) + ": ";
    if (got > 0) {
      text += "(" + std::string(PacketTypeName(static_cast<uint8_t>(p.buffer[0]))) + ") ";
    }
    return base::Fail(base::WithCause(text + err.message(), err));
  }
  // For a length of 100 with 20 bytes already buffered, a read of 90 makes got 110, and the last
  // 10 are kept for the next packet.
  if (got > length) {
    // Only reads into the packet's buffer go past it, and only once the
    // read-ahead buffer is empty.
    std::memcpy(ahead_, p.buffer.get() + length, got - length);
    ahead_begin_ = 0;
    ahead_end_ = got - length;
  }
  p.type = static_cast<uint8_t>(p.buffer[0]);
  return p;
}

base::Error SendPacket(web::Conn& conn, std::string& packet) {
  // The length leaves out its own four bytes, so a packet of 9 bytes gets 5. The string must
  // already begin with those four bytes, as the marshalling functions provide.
  wire::PutU32(packet.data(), static_cast<uint32_t>(packet.size() - 4));
  auto r = conn.Write(packet);
  if (!r) return base::WithCause("failed to send packet: " + r.error().message(), r.error());
  return {};
}

PageAllocator::Page PageAllocator::GetPage(uint32_t order_id) {
  std::lock_guard lock(mu_);
  Page page;
  if (!available_.empty()) {
    // A reused page still holds the bytes of its last use, and a new one is not zeroed either.
    page = std::move(available_.back());
    available_.pop_back();
  } else {
    page = std::make_shared_for_overwrite<char[]>(kPageSize);
  }
  // The allocator keeps a reference of its own, and one order id may collect several pages, which
  // are released together.
  used_[order_id].push_back(page);
  return page;
}

void PageAllocator::ReleasePages(uint32_t order_id) {
  std::lock_guard lock(mu_);
  auto it = used_.find(order_id);
  // An id with no pages is ignored, so releasing twice does no harm.
  if (it == used_.end()) return;
  // Pages become available again even if someone still holds a reference, so release them only
  // after the last use of their bytes; the next GetPage may hand them out to be overwritten.
  for (Page& page : it->second) available_.push_back(std::move(page));
  used_.erase(it);
}

void PageAllocator::Free() {
  std::lock_guard lock(mu_);
  // Drops the allocator's references only: a page still held elsewhere lives on until its holder
  // lets go, and does not come back to the pool.
  available_.clear();
  used_.clear();
}

size_t PageAllocator::FreePages() const {
  std::lock_guard lock(mu_);
  return available_.size();
}

std::string WirePacket::Joined() const {
  std::string out;
  out.reserve(size());
  // The first part is either the page or head, and the page is preferred when both could apply;
  // the payload follows in both cases.
  if (page) {
    out.append(page.get() + page_off, page_len);
  } else {
    out += head;
  }
  out += payload;
  return out;
}

// Counts the payload too, though it lies in another buffer, and leaves out the four length bytes.
void WirePacket::SetLength() { wire::PutU32(header().data(), static_cast<uint32_t>(size() - 4)); }

WirePacket WirePacket::FromBinary(std::string packet) {
  WirePacket w;
  w.head = std::move(packet);
  return w;
}

// Moves a data reply's one buffer, header written, into a wire packet.
struct DataReplyAccess {
  static void Take(DataReply& d, WirePacket& w) {
    // The header must be written before the buffer moves, since afterwards the reply no longer
    // owns it.
    d.WriteHeader();
    if (d.page_) {
      w.page = std::move(d.page_);
      // The packet does not start at the page's first byte but kPageLead bytes in; page_len counts
      // the header and the data from there.
      w.page_off = DataReply::kPageLead;
      w.page_len = d.len_;
    } else {
      w.head = std::move(d.buf_);
    }
  }
};

WirePacket MarshalPacket(Reply&& r) {
  WirePacket w;
  // Data replies hand over their buffer as it is; the other kinds are encoded below. The length is
  // still zero in either result, until SetLength fills it in.
  if (auto* d = std::get_if<DataReply>(&r)) {
    DataReplyAccess::Take(*d, w);
    return w;
  }
  w.head = Begin(ReplyType(r));
  std::visit(
      [&](const auto& rec) {
        using T = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, StatVFS>) {
          // What follows the Split in a field list lands in payload; a list without a Split leaves
          // payload empty.
          fields::Encode(w.head, w.payload, rec, StatVFSFields());
        } else if constexpr (!std::is_same_v<T, DataReply>) {
          fields::Encode(w.head, w.payload, rec, T::Fields());
        }
      },
      r);
  return w;
}

base::Error SendPackets(web::Conn& conn, std::span<WirePacket> packets) {
  std::vector<std::string_view> parts;
  // Each packet gives at most two parts. They are views into the packets, which therefore must
  // stay unchanged until WriteV returns.
  parts.reserve(packets.size() * 2);
  for (WirePacket& p : packets) {
    p.SetLength();
    std::span<char> h = p.header();
    parts.emplace_back(h.data(), h.size());
    if (!p.payload.empty()) parts.emplace_back(p.payload);
  }
  // The packets go out in one call, so an error does not tell which of them were sent.
  auto r = conn.WriteV(parts);
  if (!r) return base::WithCause("failed to send packet: " + r.error().message(), r.error());
  return {};
}

}  // namespace tolv::sharing::sftp
