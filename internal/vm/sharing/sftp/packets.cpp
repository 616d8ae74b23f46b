/*
 * Converts SFTP requests and replies between records and wire bytes, and moves whole packets over
 * a connection. On the way in, RecvPacket or PacketReceiver reads the length and the bytes behind
 * it, and MakePacket or ParseReply picks the record for the type byte and decodes the rest. On the
 * way out, the marshalling code starts each packet with four empty length bytes, which SendPacket
 * or SendPackets fill in just before writing. Decoders therefore expect a body without length and
 * type, while encoders produce both. PageAllocator lends buffers by order id, for received packets
 * and data replies alike.
 */
#include "internal/vm/sharing/sftp/packets.h"

#include <algorithm>
#include <cstring>

#include "internal/vm/sharing/sftp/wire.h"

namespace tolv::vm::sharing::sftp {

namespace {

using wire::AppendString;
using wire::AppendU32;
using wire::AppendU64;
using wire::AppendU8;

// Reads into out, or returns the reader's error from the enclosing function.
#define SFTP_READ(out, expr)    \
  do {                          \
    auto r_ = (expr);           \
    if (!r_) return r_.error(); \
    out = std::move(*r_);       \
  } while (0)

// Four zero bytes hold the place of the length, which is known only when the packet is complete;
// the type byte follows at offset 4. Each sender overwrites those four bytes, so a packet built
// without them would lose its first fields.
std::string Begin(uint8_t type) {
  std::string buf(4, '\0');
  AppendU8(buf, type);
  return buf;
}

// Raw attributes, as a decoded request holds them, go out unchanged whatever flags says. For the
// other two forms flags is what MarshalFileStat gets, and the flags that FileStatFromInfo derives
// are dropped, so the flags word written before this call has to be the same value.
void AppendAttrs(std::string& buf, uint32_t flags, const AttrsValue& attrs) {
  if (auto* raw = std::get_if<std::string>(&attrs)) {
    buf += *raw;
  } else if (auto* st = std::get_if<FileStat>(&attrs)) {
    MarshalFileStat(buf, flags, *st);
  } else if (auto* fi = std::get_if<FileInfo>(&attrs)) {
    MarshalFileStat(buf, flags, FileStatFromInfo(*fi).second);
  }
}

// Only raw bytes are parsed by flags. A value that is already a FileStat, or is made from a
// FileInfo, comes back with flags playing no part.
base::Result<FileStat> DecodeAttrs(const AttrsValue& attrs, uint32_t flags) {
  if (auto* raw = std::get_if<std::string>(&attrs)) {
    std::string_view in = *raw;
    return UnmarshalFileStat(flags, in);
  }
  if (auto* st = std::get_if<FileStat>(&attrs)) return *st;
  return FileStatFromInfo(std::get<FileInfo>(attrs)).second;
}

}  // namespace

// Built once, on the first call. The four names are the ones ExtendedPacket::UnmarshalBinary
// recognises; a name added here alone would be offered to the peer and then refused as unknown.
const std::vector<ExtensionPair>& AdvertisedExtensions() {
  static const std::vector<ExtensionPair> list = {
      {std::string(kExtHardlink), "1"},
      {std::string(kExtPosixRename), "1"},
      {std::string(kExtStatVFS), "2"},
      {std::string(kExtFsync), "1"},
  };
  return list;
}

// ---- Requests --------------------------------------------------------------

base::Error InitPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(version, wire::ReadU32(in));
  // Decoding into a packet that was used before must not add to its old pairs.
  extensions.clear();
  // The pairs have no count in front, so they run to the end of the body. A pair that is cut short
  // fails the whole packet through SFTP_READ, with the pairs before it already stored.
  while (!in.empty()) {
    ExtensionPair p;
    SFTP_READ(p.name, wire::ReadString(in));
    SFTP_READ(p.data, wire::ReadString(in));
    extensions.push_back(std::move(p));
  }
  return {};
}

std::string InitPacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, version);
  for (const ExtensionPair& p : extensions) {
    AppendString(buf, p.name);
    AppendString(buf, p.data);
  }
  return buf;
}

base::Error OpenPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(path, wire::ReadString(in));
  SFTP_READ(pflags, wire::ReadU32(in));
  SFTP_READ(flags, wire::ReadU32(in));
  // The rest of the body is kept undecoded: which fields it holds depends on flags, and they are
  // parsed only when UnmarshalFileStat is called. The copy also keeps it independent of the
  // receive buffer.
  attrs = std::string(in);
  return {};
}

std::string OpenPacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, path);
  AppendU32(buf, pflags);
  AppendU32(buf, flags);
  AppendAttrs(buf, flags, attrs);
  return buf;
}

// The flags come from the caller and not from the packet's own member; they must be those the
// bytes were written with, or the fields are read at the wrong places.
base::Result<FileStat> OpenPacket::UnmarshalFileStat(uint32_t attr_flags) const {
  return DecodeAttrs(attrs, attr_flags);
}

// Shared by the requests whose body is just an id and a path; the type byte is the template
// argument. Bytes behind the path are ignored.
template <uint8_t T>
base::Error PathPacket<T>::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(path, wire::ReadString(in));
  return {};
}

template <uint8_t T>
std::string PathPacket<T>::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, path);
  return buf;
}

template <uint8_t T>
base::Error HandlePacket<T>::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(handle, wire::ReadString(in));
  return {};
}

template <uint8_t T>
std::string HandlePacket<T>::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, handle);
  return buf;
}

// The member definitions of both templates live in this source file, so each message type used
// elsewhere needs its instantiation here; without it the program does not link.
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

base::Error ReadPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(handle, wire::ReadString(in));
  SFTP_READ(offset, wire::ReadU64(in));
  SFTP_READ(len, wire::ReadU32(in));
  return {};
}

std::string ReadPacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, handle);
  AppendU64(buf, offset);
  AppendU32(buf, len);
  return buf;
}

base::Error WritePacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(handle, wire::ReadString(in));
  SFTP_READ(offset, wire::ReadU64(in));
  SFTP_READ(length, wire::ReadU32(in));
  // The declared length must be covered by what is left: a length of 10 with 6 bytes remaining
  // fails. Surplus bytes behind the data are left out by the substr below.
  if (in.size() < length) return ErrPacketTooShort();
  data = in.substr(0, length);
  return {};
}

std::string WritePacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, handle);
  AppendU64(buf, offset);
  // The field is written as it stands, not taken from data.size(). Whoever fills the packet has to
  // keep the two equal, or the peer's own length check sees a different amount of data.
  AppendU32(buf, length);
  buf += data;
  return buf;
}

base::Error SetstatPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(path, wire::ReadString(in));
  SFTP_READ(flags, wire::ReadU32(in));
  attrs = std::string(in);
  return {};
}

std::string SetstatPacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, path);
  AppendU32(buf, flags);
  AppendAttrs(buf, flags, attrs);
  return buf;
}

base::Result<FileStat> SetstatPacket::UnmarshalFileStat(uint32_t attr_flags) const {
  return DecodeAttrs(attrs, attr_flags);
}

base::Error FsetstatPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(handle, wire::ReadString(in));
  SFTP_READ(flags, wire::ReadU32(in));
  attrs = std::string(in);
  return {};
}

std::string FsetstatPacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, handle);
  AppendU32(buf, flags);
  AppendAttrs(buf, flags, attrs);
  return buf;
}

base::Result<FileStat> FsetstatPacket::UnmarshalFileStat(uint32_t attr_flags) const {
  return DecodeAttrs(attrs, attr_flags);
}

base::Error MkdirPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(path, wire::ReadString(in));
  SFTP_READ(flags, wire::ReadU32(in));
  attrs = std::string(in);
  return {};
}

std::string MkdirPacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, path);
  AppendU32(buf, flags);
  return buf;
}

base::Error RenamePacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(oldpath, wire::ReadString(in));
  SFTP_READ(newpath, wire::ReadString(in));
  return {};
}

std::string RenamePacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, oldpath);
  AppendString(buf, newpath);
  return buf;
}

// The target comes first on the wire and the path of the new link second, the order OpenSSH uses.
// Both are plain strings, so a swap would still decode and only show in the link that is made.
base::Error SymlinkPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(targetpath, wire::ReadString(in));
  SFTP_READ(linkpath, wire::ReadString(in));
  return {};
}

std::string SymlinkPacket::MarshalBinary() const {
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, targetpath);
  AppendString(buf, linkpath);
  return buf;
}

// Reads the id and the extension name again, because ExtendedPacket hands its records the whole
// body and not the part behind the name.
base::Error PosixRenamePacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(extended_request, wire::ReadString(in));
  SFTP_READ(oldpath, wire::ReadString(in));
  SFTP_READ(newpath, wire::ReadString(in));
  return {};
}

std::string PosixRenamePacket::MarshalBinary() const {
  std::string buf = Begin(kFxpExtended);
  AppendU32(buf, id);
  AppendString(buf, extended_request);
  AppendString(buf, oldpath);
  AppendString(buf, newpath);
  return buf;
}

base::Error StatVFSPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(extended_request, wire::ReadString(in));
  SFTP_READ(path, wire::ReadString(in));
  return {};
}

std::string StatVFSPacket::MarshalBinary() const {
  std::string buf = Begin(kFxpExtended);
  AppendU32(buf, id);
  AppendString(buf, extended_request);
  AppendString(buf, path);
  return buf;
}

base::Error HardlinkPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(extended_request, wire::ReadString(in));
  SFTP_READ(oldpath, wire::ReadString(in));
  SFTP_READ(newpath, wire::ReadString(in));
  return {};
}

std::string HardlinkPacket::MarshalBinary() const {
  std::string buf = Begin(kFxpExtended);
  AppendU32(buf, id);
  AppendString(buf, extended_request);
  AppendString(buf, oldpath);
  AppendString(buf, newpath);
  return buf;
}

base::Error FsyncPacket::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  // The name is read only to step over it to the handle. MarshalBinary writes the constant back in
  // its place.
  std::string_view name;
  SFTP_READ(name, wire::ReadStringView(in));
  SFTP_READ(handle, wire::ReadString(in));
  return {};
}

std::string FsyncPacket::MarshalBinary() const {
  std::string buf = Begin(kFxpExtended);
  AppendU32(buf, id);
  AppendString(buf, kExtFsync);
  AppendString(buf, handle);
  return buf;
}

// Works in two passes: a copy of the view is advanced over id and name to find the kind, then the
// record for that kind decodes the untouched body from its start.
base::Error ExtendedPacket::UnmarshalBinary(std::string_view body) {
  std::string_view in = body;
  SFTP_READ(id, wire::ReadU32(in));
  SFTP_READ(extended_request, wire::ReadString(in));
  auto decode = [&](auto rec) -> base::Error {
    base::Error err = rec.UnmarshalBinary(body);
    // The record is stored even when decoding failed, so specific says which extension was asked
    // for but may be only partly filled. Callers have to look at the error first.
    specific = std::move(rec);
    return err;
  };
  if (extended_request == kExtPosixRename) return decode(PosixRenamePacket{});
  if (extended_request == kExtStatVFS) return decode(StatVFSPacket{});
  if (extended_request == kExtHardlink) return decode(HardlinkPacket{});
  if (extended_request == kExtFsync) return decode(FsyncPacket{});
  // Clears a record left from an earlier decode. The id and the name stay set, so the request can
  // still be answered although its extension is unknown.
  specific.reset();
  return ErrUnknownExtendedPacket();
}

std::string ExtendedPacket::MarshalBinary() const {
  // A decoded record takes precedence and writes its own id and name; this packet's own fields and
  // payload are used only when there is none.
  if (specific) return std::visit([](const auto& s) { return s.MarshalBinary(); }, *specific);
  std::string buf = Begin(kType);
  AppendU32(buf, id);
  AppendString(buf, extended_request);
  buf += payload;
  return buf;
}

uint32_t PacketId(const RequestPacket& p) {
  return std::visit(
      [](const auto& r) -> uint32_t {
        // Decided at compile time for each alternative: a record without an id member, such as one
        // that opens the session, yields 0.
        if constexpr (requires { r.id; }) {
          return r.id;
        } else {
          return 0;
        }
      },
      p);
}

// Takes the type from the record's class, so each extended request reports kFxpExtended whatever
// extension it carries. To tell those apart, look at ExtendedPacket::specific.
uint8_t PacketType(const RequestPacket& p) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kType; }, p);
}

std::string MarshalRequest(const RequestPacket& p) {
  return std::visit([](const auto& r) { return r.MarshalBinary(); }, p);
}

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
      // An open counts by its write bit alone; the other bits of pflags are not looked at here.
      return std::get<OpenPacket>(p).pflags & kOpenWrite;
    case kFxpExtended: {
      const auto& ext = std::get<ExtendedPacket>(p);
      // An extension that was not recognised has no record and counts as no change. Of the known
      // ones only rename and hardlink change anything; statvfs and fsync fall through to false.
      if (!ext.specific) return false;
      return std::holds_alternative<PosixRenamePacket>(*ext.specific) ||
             std::holds_alternative<HardlinkPacket>(*ext.specific);
    }
  }
  return false;
}

Decoded MakePacket(uint8_t type, std::string_view body) {
  Decoded d;
  auto make = [&](auto rec) {
    d.err = rec.UnmarshalBinary(body);
    // Stored whatever the outcome, so that after a failed decode the caller still has the type
    // and, if the body reached that far, the id to answer with.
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
      // Here d.packet keeps its default value and says nothing about the request; only the error
      // does.
      d.err = base::Error::New("unhandled packet type: " + std::string(PacketTypeName(type)));
  }
  return d;
}

// ---- Replies ---------------------------------------------------------------

std::string VersionReply::MarshalBinary() const {
  std::string buf = Begin(kFxpVersion);
  AppendU32(buf, version);
  for (const ExtensionPair& p : extensions) {
    AppendString(buf, p.name);
    AppendString(buf, p.data);
  }
  return buf;
}

std::string StatusReply::MarshalBinary() const {
  std::string buf = Begin(kFxpStatus);
  AppendU32(buf, id);
  AppendU32(buf, status.code);
  AppendString(buf, status.msg);
  AppendString(buf, status.lang);
  return buf;
}

std::string HandleReply::MarshalBinary() const {
  std::string buf = Begin(kFxpHandle);
  AppendU32(buf, id);
  AppendString(buf, handle);
  return buf;
}

DataReply::DataReply(uint32_t id_in, size_t n) : id(id_in), len_(kHeader + n) {
  // No zero fill: the reader overwrites what it returns and Truncate drops
  // the rest.
  buf_.resize_and_overwrite(kHeader + n, [](char*, size_t len) { return len; });
}

// The size is cut to kPageRoom, so the header and data stay inside the page however much was asked
// for.
DataReply::DataReply(uint32_t id_in, size_t n, PageAllocator::Page page)
    : id(id_in), page_(std::move(page)), len_(kHeader + std::min(n, kPageRoom)) {}

DataReply::DataReply(uint32_t id_in, std::string_view data)
    : id(id_in), len_(kHeader + data.size()) {
  buf_.reserve(kHeader + data.size());
  buf_.assign(kHeader, '\0');
  buf_ += data;
}

// Can only shorten. With room for 32768 bytes, Truncate(100) leaves the header and 100 bytes,
// while Truncate(40000) changes nothing. A page keeps its size and only len_ moves; an own buffer
// is cut as well, because it is later handed on whole.
void DataReply::Truncate(size_t n) {
  len_ = kHeader + std::min(n, len_ - kHeader);
  if (!page_) buf_.resize(len_);
}

// Fills bytes 0 to 12: the length's place, the type at 4, the id at 5 and the data count at 9. The
// count comes from len_, so this has to run after the last Truncate.
void DataReply::WriteHeader() {
  char* p = Base();
  std::memset(p, 0, 4);
  p[4] = static_cast<char>(kFxpData);
  wire::PutU32(p + 5, id);
  wire::PutU32(p + 9, static_cast<uint32_t>(len_ - kHeader));
}

// Uses the reply up: an own buffer is moved out without copying the data. Page-backed data has to
// be copied, since a string cannot take over a page.
std::string DataReply::MarshalBinary() && {
  WriteHeader();
  if (page_) return std::string(Base(), len_);
  return std::move(buf_);
}

std::string DataReply::MarshalBinary() const& {
  // The header is written into a copy, because a const reply must not be changed and its buffer
  // must not be moved away.
  DataReply copy(id, data());
  return std::move(copy).MarshalBinary();
}

base::Error DataReply::UnmarshalBinary(std::string_view in) {
  SFTP_READ(id, wire::ReadU32(in));
  uint32_t length = 0;
  SFTP_READ(length, wire::ReadU32(in));
  if (in.size() < length) return ErrPacketTooShort();
  // A page takes precedence over buf_ wherever the bytes are picked, so an old one would hide the
  // data just decoded.
  page_.reset();
  buf_.assign(kHeader, '\0');
  buf_.append(in.substr(0, length));
  len_ = buf_.size();
  return {};
}

std::string NameReply::MarshalBinary() const {
  std::string buf = Begin(kFxpName);
  AppendU32(buf, id);
  AppendU32(buf, static_cast<uint32_t>(entries.size()));
  for (const NameEntry& e : entries) {
    AppendString(buf, e.name);
    AppendString(buf, e.long_name);
    AppendU32(buf, e.flags);
    MarshalFileStat(buf, e.flags, e.attrs);
  }
  return buf;
}

std::string AttrsReply::MarshalBinary() const {
  std::string buf = Begin(kFxpAttrs);
  AppendU32(buf, id);
  AppendU32(buf, flags);
  MarshalFileStat(buf, flags, attrs);
  return buf;
}

std::string MarshalStatVFS(const StatVFS& s) {
  std::string buf = Begin(kFxpExtendedReply);
  AppendU32(buf, s.id);
  // Eleven 64-bit values, 88 bytes, without names or flags: the order alone gives them their
  // meaning. MarshalPacket and the StatVFS overload of ParseInto repeat the same list and must
  // change with it.
  for (uint64_t v : {s.bsize, s.frsize, s.blocks, s.bfree, s.bavail, s.files, s.ffree, s.favail,
                     s.fsid, s.flag, s.namemax}) {
    AppendU64(buf, v);
  }
  return buf;
}

std::string MarshalReply(Reply&& r) {
  return std::visit(
      [](auto&& rec) -> std::string {
        using T = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, StatVFS>) {
          return MarshalStatVFS(rec);
        } else if constexpr (std::is_same_v<T, DataReply>) {
          // The cast to an rvalue selects the overload that gives its buffer away; without it the
          // const one would copy the data first.
          return std::move(rec).MarshalBinary();
        } else {
          return rec.MarshalBinary();
        }
      },
      std::move(r));
}

uint8_t ReplyType(const Reply& r) {
  // Indexed by the position of the alternative in Reply, so the order here must be that of the
  // variant. Moving or inserting an alternative there without changing this table reports wrong
  // types.
  static constexpr uint8_t kTypes[] = {kFxpVersion, kFxpStatus, kFxpHandle,       kFxpData,
                                       kFxpName,    kFxpAttrs,  kFxpExtendedReply};
  return kTypes[r.index()];
}

namespace {

// Takes the view by reference, so the caller goes on right behind the attributes. That is how a
// name reply finds its next entry, as the block carries no length of its own.
base::Error ParseAttrBlock(std::string_view& in, uint32_t& flags, FileStat& st) {
  SFTP_READ(flags, wire::ReadU32(in));
  SFTP_READ(st, UnmarshalFileStat(flags, in));
  return {};
}

base::Error ParseInto(std::string_view in, VersionReply& r) {
  SFTP_READ(r.version, wire::ReadU32(in));
  while (!in.empty()) {
    ExtensionPair p;
    SFTP_READ(p.name, wire::ReadString(in));
    SFTP_READ(p.data, wire::ReadString(in));
    // Appends without clearing first, which works because ParseReply passes in a fresh record.
    r.extensions.push_back(std::move(p));
  }
  return {};
}

base::Error ParseInto(std::string_view in, StatusReply& r) {
  SFTP_READ(r.id, wire::ReadU32(in));
  SFTP_READ(r.status.code, wire::ReadU32(in));
  SFTP_READ(r.status.msg, wire::ReadString(in));
  SFTP_READ(r.status.lang, wire::ReadString(in));
  return {};
}

base::Error ParseInto(std::string_view in, HandleReply& r) {
  SFTP_READ(r.id, wire::ReadU32(in));
  SFTP_READ(r.handle, wire::ReadString(in));
  return {};
}

base::Error ParseInto(std::string_view in, NameReply& r) {
  SFTP_READ(r.id, wire::ReadU32(in));
  uint32_t count = 0;
  SFTP_READ(count, wire::ReadU32(in));
  // Each entry needs at least two counts and a flags word.
  if (count > in.size() / 12) return ErrPacketTooShort();
  // The check above bounds this reservation by the bytes that really arrived: with 120 left, at
  // most 10 entries are accepted, so a huge count cannot ask for a huge allocation.
  r.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    NameEntry e;
    SFTP_READ(e.name, wire::ReadString(in));
    SFTP_READ(e.long_name, wire::ReadString(in));
    if (base::Error err = ParseAttrBlock(in, e.flags, e.attrs)) return err;
    r.entries.push_back(std::move(e));
  }
  return {};
}

base::Error ParseInto(std::string_view in, AttrsReply& r) {
  SFTP_READ(r.id, wire::ReadU32(in));
  return ParseAttrBlock(in, r.flags, r.attrs);
}

base::Error ParseInto(std::string_view in, StatVFS& s) {
  SFTP_READ(s.id, wire::ReadU32(in));
  for (uint64_t* v : {&s.bsize, &s.frsize, &s.blocks, &s.bfree, &s.bavail, &s.files, &s.ffree,
                      &s.favail, &s.fsid, &s.flag, &s.namemax}) {
    SFTP_READ(*v, wire::ReadU64(in));
  }
  return {};
}

base::Error ParseInto(std::string_view in, DataReply& r) { return r.UnmarshalBinary(in); }

}  // namespace

// The type picks the record, and the record's class then picks the ParseInto overload. The body
// starts behind the type byte; a failed parse returns just the error, without the partly read
// record.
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
      return parse(StatVFS{});
  }
  return base::Fail("unhandled packet type: " + std::string(PacketTypeName(type)));
}

StatusReply StatusReplyFor(uint32_t id, const base::Error& err) {
  return StatusReply{id, StatusFromError(err)};
}

NameEntry NameEntryFor(const FileInfo& fi, std::string long_name) {
  // The flags are kept next to the attributes because the marshalling code writes them and uses
  // them to choose which fields follow.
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
    auto r = conn.Read(buf + got, n - got);
    if (!r) {
      *err = r.error();
      return got;
    }
    // A read of zero bytes means the end of the stream. Going round again instead would loop
    // forever.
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
    // An end before the first length byte falls between two packets and is returned as plain
    // ErrEOF, so callers can tell it from a broken stream. An end after, say, 2 of the 4 bytes
    // becomes ErrUnexpectedEOF.
    if (got == 0 && err == base::ErrEOF()) return base::Fail(err);
    if (err == base::ErrEOF()) err = base::ErrUnexpectedEOF();
    return base::Fail(base::WithCause(
        "error reading packet length: " + std::to_string(got) + " of 4: " + err.message(), err));
  }
  uint32_t length = wire::GetU32(head);
  // Checked before a buffer is obtained, so the peer's number cannot drive the allocation. With an
  // allocator the body goes into a page of fixed size, so kPageSize must not be smaller than this
  // limit.
  if (length > kMaxPacketLength) return base::Fail(ErrPacketTooLong());
  // A packet needs at least its type byte, which is read from buffer[0] below.
  if (length == 0) return base::Fail(ErrPacketTooShort());
  RawPacket p;
  p.buffer = pages ? pages->GetPage(order_id) : std::make_shared_for_overwrite<char[]>(length);
  p.length = length;
  got = ReadFull(conn, p.buffer.get(), length, &err);
  if (got < length) {
    if (err == base::ErrEOF()) err = base::ErrUnexpectedEOF();
    std::string text = "error reading packet body: " + std::to_string(got) + " of " +
                       std::to_string(length) + ": ";
    if (got > 0) {
      text += "(" + std::string(PacketTypeName(static_cast<uint8_t>(p.buffer[0]))) + ") ";
    }
    return base::Fail(base::WithCause(text + err.message(), err));
  }
  p.type = static_cast<uint8_t>(p.buffer[0]);
  return p;
}

// Does the work of RecvPacket with fewer reads, by taking in bytes of the following packets and
// keeping them in ahead_ for the next call. The connection must therefore be read through this one
// receiver, or the bytes held here would be missed.
base::Result<RawPacket> PacketReceiver::Recv(PageAllocator* pages, uint32_t order_id) {
  base::Error err;
  // The length: from the bytes read ahead, topped up by reads of up to a
  // whole read-ahead buffer.
  if (Buffered() < 4 && ahead_begin_ > 0) {
    // Moves a split length to the front to make room for the rest: with begin at 100 and end at
    // 102, the 2 bytes go to offset 0 and end becomes 2. The ranges can overlap, hence memmove.
    std::memmove(ahead_, ahead_ + ahead_begin_, Buffered());
    ahead_end_ -= ahead_begin_;
    ahead_begin_ = 0;
  }
  while (Buffered() < 4) {
    // Runs before each read from the connection, and not at all for a packet that was completely
    // read ahead.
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
  // With 50 bytes ahead and a packet of 20, 20 are copied, 30 stay for the next call and nothing
  // is read. With 50 ahead and a packet of 200, all 50 are used up and the loop fetches the rest.
  size_t got = std::min<size_t>(Buffered(), length);
  std::memcpy(p.buffer.get(), ahead_ + ahead_begin_, got);
  ahead_begin_ += got;
  // Limits how far a read may run past the packet to kLookahead bytes, so that the surplus fits
  // into ahead_ afterwards, and to the end of the buffer when a page has less room than that.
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
  if (got > length) {
    // Only reads into the packet's buffer go past it, and only once the
    // read-ahead buffer is empty.
    std::memcpy(ahead_, p.buffer.get() + length, got - length);
    // For a packet of 20 with 26 bytes read, the 6 extra ones now lie at the start of ahead_. They
    // also remain behind the packet in its buffer, where p.length keeps them out of the packet.
    ahead_begin_ = 0;
    ahead_end_ = got - length;
  }
  p.type = static_cast<uint8_t>(p.buffer[0]);
  return p;
}

base::Error SendPacket(web::Conn& conn, std::string& packet) {
  // The length does not count its own four bytes: a packet of 9 bytes announces 5. The packet must
  // have come from Begin or have the same four bytes in front, as they are overwritten in place.
  wire::PutU32(packet.data(), static_cast<uint32_t>(packet.size() - 4));
  auto r = conn.Write(packet);
  if (!r) return base::WithCause("failed to send packet: " + r.error().message(), r.error());
  return {};
}

PageAllocator::Page PageAllocator::GetPage(uint32_t order_id) {
  std::lock_guard lock(mu_);
  Page page;
  if (!available_.empty()) {
    page = std::move(available_.back());
    available_.pop_back();
  } else {
    page = std::make_shared_for_overwrite<char[]>(kPageSize);
  }
  // The allocator keeps a reference of its own under the order id, and one id may collect several
  // pages. Contents are not cleared, so a reused page still holds old bytes until it is
  // overwritten.
  used_[order_id].push_back(page);
  return page;
}

// Makes the pages of one request available again at once, without looking whether someone still
// holds them. Call it only when the request's buffer and its reply are no longer read or written,
// or the next GetPage hands the same memory to another request. An id without pages is ignored.
void PageAllocator::ReleasePages(uint32_t order_id) {
  std::lock_guard lock(mu_);
  auto it = used_.find(order_id);
  if (it == used_.end()) return;
  for (Page& page : it->second) available_.push_back(std::move(page));
  used_.erase(it);
}

// Drops only the allocator's references; a page that is still held elsewhere lives until its last
// holder lets go.
void PageAllocator::Free() {
  std::lock_guard lock(mu_);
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
  if (page) {
    out.append(page.get() + page_off, page_len);
  } else {
    out += head;
  }
  out += payload;
  return out;
}

// Counts header and payload together, so it has to run after the last append to either of them.
void WirePacket::SetLength() { wire::PutU32(header().data(), static_cast<uint32_t>(size() - 4)); }

WirePacket WirePacket::FromBinary(std::string packet) {
  WirePacket w;
  w.head = std::move(packet);
  return w;
}

// Moves a data reply's one buffer, header written, into a wire packet.
struct DataReplyAccess {
  static void Take(DataReply& d, WirePacket& w) {
    // Has to come before the move, since it writes through the reply's own buffer or page.
    d.WriteHeader();
    if (d.page_) {
      w.page = std::move(d.page_);
      // The header does not start at the beginning of the page but kPageLead bytes into it;
      // w.page_len counts from there and covers header and data.
      w.page_off = DataReply::kPageLead;
      w.page_len = d.len_;
    } else {
      w.head = std::move(d.buf_);
    }
  }
};

// Gives the same bytes as MarshalReply, but split into a header and a payload that can be written
// without joining them first. A data reply moves its buffer or page along, so its data is not
// copied. The length is still zero until SetLength runs.
WirePacket MarshalPacket(Reply&& r) {
  WirePacket w;
  if (auto* d = std::get_if<DataReply>(&r)) {
    DataReplyAccess::Take(*d, w);
  } else if (auto* n = std::get_if<NameReply>(&r)) {
    w.head = Begin(kFxpName);
    AppendU32(w.head, n->id);
    // The entry count belongs to the header; the entries themselves go to the payload in the order
    // NameReply::MarshalBinary uses.
    AppendU32(w.head, static_cast<uint32_t>(n->entries.size()));
    for (const NameEntry& e : n->entries) {
      AppendString(w.payload, e.name);
      AppendString(w.payload, e.long_name);
      AppendU32(w.payload, e.flags);
      MarshalFileStat(w.payload, e.flags, e.attrs);
    }
  } else if (auto* st = std::get_if<StatusReply>(&r)) {
    // Type, id and code in the header; message and language tag after it.
    w.head = Begin(kFxpStatus);
    AppendU32(w.head, st->id);
    AppendU32(w.head, st->status.code);
    AppendString(w.payload, st->status.msg);
    AppendString(w.payload, st->status.lang);
  } else if (auto* sv = std::get_if<StatVFS>(&r)) {
    w.head = Begin(kFxpExtendedReply);
    AppendU32(w.head, sv->id);
    for (uint64_t v : {sv->bsize, sv->frsize, sv->blocks, sv->bfree, sv->bavail, sv->files,
                       sv->ffree, sv->favail, sv->fsid, sv->flag, sv->namemax}) {
      AppendU64(w.payload, v);
    }
  } else {
    // Version, handle and attribute replies stay in one piece in head, with an empty payload.
    w.head = MarshalReply(std::move(r));
  }
  return w;
}

// Sends several packets with one gathered write. The parts are only views into the packets, so
// these must stay unchanged until WriteV returns. Each packet gives at most two parts, which the
// reservation covers.
base::Error SendPackets(web::Conn& conn, std::span<WirePacket> packets) {
  std::vector<std::string_view> parts;
  parts.reserve(packets.size() * 2);
  for (WirePacket& p : packets) {
    // Set before the views are collected, so that the header part already carries its final
    // length.
    p.SetLength();
    std::span<char> h = p.header();
    parts.emplace_back(h.data(), h.size());
    if (!p.payload.empty()) parts.emplace_back(p.payload);
  }
  auto r = conn.WriteV(parts);
  // One error stands for the whole batch; it does not say how many of the packets got out.
  if (!r) return base::WithCause("failed to send packet: " + r.error().message(), r.error());
  return {};
}

}  // namespace tolv::vm::sharing::sftp
