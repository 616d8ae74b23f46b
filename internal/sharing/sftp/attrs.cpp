/*
 * Converts file attributes between what a handler reports, the decoded record and the bytes of a
 * block. Outgoing information becomes a record together with the flags that describe it, and those
 * flags then select the fields written. Decoding walks the same flags in the same order; the
 * fields carry no tags, so the writer and the reader must change together. No state is kept:
 * results are returned, appended to the caller's buffer or taken off the caller's view.
 */
#include "internal/sharing/sftp/attrs.h"

#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::sftp {

namespace {

// Expects a word already masked with kModeType. Types are whole values, not separate flags, so 0
// and 0xF000 match none.
bool KnownType(uint32_t type) {
  switch (type) {
    case kModeFifo:
    case kModeCharDevice:
    case kModeDir:
    case kModeBlockDevice:
    case kModeRegular:
    case kModeSymlink:
    case kModeSocket:
      return true;
  }
  return false;
}

// Together these are the low twelve bits, 0xFFF.
constexpr uint32_t kModeKeep = kModePerm | kModeSetuid | kModeSetgid | kModeSticky;

}  // namespace

std::chrono::sys_seconds FileStat::ModTime() const {
  // Widening the unsigned value first keeps 0xffffffff at 4294967295 instead of -1.
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(mtime)));
}

std::chrono::sys_seconds FileStat::AccessTime() const {
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(atime)));
}

uint32_t FileStat::FileMode() const {
  uint32_t type = mode & kModeType;
  // Bare permissions carry no type: 0x0124 becomes 0x8124 here, while PosixMode would leave it
  // 0x0124.
  if (!KnownType(type)) type = kModeRegular;
  return type | (mode & kModeKeep);
}

uint32_t PosixMode(uint32_t host_mode) {
  uint32_t type = host_mode & kModeType;
  if (!KnownType(type)) type = 0;
  return type | (host_mode & kModeKeep);
}

std::pair<uint32_t, FileStat> FileStatFromInfo(const FileInfo& fi) {
  uint32_t flags = kAttrSize | kAttrPermissions | kAttrAcModTime;
  FileStat st;
  st.size = static_cast<uint64_t>(fi.size);
  st.mode = PosixMode(fi.mode);
  // Whole seconds since 1970 modulo 2^32: times before 1970 and after early
  // 2106 wrap.
  st.mtime = static_cast<uint32_t>(static_cast<uint64_t>(fi.mtime.time_since_epoch().count()));
  // One flag covers both times and FileInfo has only one, so it fills both.
  st.atime = st.mtime;
  // One flag covers both ids, so a lone uid or gid is left out rather than paired with a made-up
  // 0.
  if (fi.uid && fi.gid) {
    flags |= kAttrUidGid;
    st.uid = *fi.uid;
    st.gid = *fi.gid;
  }
  if (fi.extended) {
    st.extended = *fi.extended;
    if (!st.extended.empty()) flags |= kAttrExtended;
  }
  return {flags, std::move(st)};
}

// Only flags decide what is written: a selected field that was never filled goes out as zero, and
// unknown bits add nothing.
void MarshalFileStat(std::string& buf, uint32_t flags, const FileStat& st) {
  if (flags & kAttrSize) wire::AppendU64(buf, st.size);
  if (flags & kAttrUidGid) {
    wire::AppendU32(buf, st.uid);
    wire::AppendU32(buf, st.gid);
  }
  if (flags & kAttrPermissions) wire::AppendU32(buf, st.mode);
  if (flags & kAttrAcModTime) {
    wire::AppendU32(buf, st.atime);
    wire::AppendU32(buf, st.mtime);
  }
  if (flags & kAttrExtended) {
    // The count goes out even when it is 0, since the decoder expects it whenever the flag is set.
    wire::AppendU32(buf, static_cast<uint32_t>(st.extended.size()));
    for (const StatExtended& e : st.extended) {
      wire::AppendString(buf, e.ext_type);
      wire::AppendString(buf, e.ext_data);
    }
  }
}

void MarshalFileInfo(std::string& buf, const FileInfo& fi) {
  auto [flags, st] = FileStatFromInfo(fi);
  wire::AppendU32(buf, flags);
  MarshalFileStat(buf, flags, st);
}

// After a failure, `in` may already stand past the fields read before it. On success, bytes behind
// the block stay in `in` for the caller.
base::Result<FileStat> UnmarshalFileStat(uint32_t flags, std::string_view& in) {
  FileStat st;
  auto u32 = [&](uint32_t& out) -> bool {
    auto v = wire::ReadU32(in);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (flags & kAttrSize) {
    auto v = wire::ReadU64(in);
    if (!v) return base::Fail(v.error());
    st.size = *v;
  }
  if (flags & kAttrUidGid) {
    if (!u32(st.uid) || !u32(st.gid)) return base::Fail(ErrPacketTooShort());
  }
  if (flags & kAttrPermissions) {
    if (!u32(st.mode)) return base::Fail(ErrPacketTooShort());
  }
  if (flags & kAttrAcModTime) {
    if (!u32(st.atime) || !u32(st.mtime)) return base::Fail(ErrPacketTooShort());
  }
  if (flags & kAttrExtended) {
    uint32_t count = 0;
    if (!u32(count)) return base::Fail(ErrPacketTooShort());
    // Every pair needs at least 8 bytes (two empty strings): refuse a count
    // the packet could not hold before reserving anything for it.
    if (count > in.size() / 8) return base::Fail(ErrPacketTooShort());
    st.extended.reserve(count);
    // The count check assumes empty strings, so pairs with content can still run out of bytes
    // here.
    for (uint32_t i = 0; i < count; ++i) {
      auto type = wire::ReadString(in);
      if (!type) return base::Fail(type.error());
      auto data = wire::ReadString(in);
      if (!data) return base::Fail(data.error());
      st.extended.push_back({std::move(*type), std::move(*data)});
    }
  }
  return st;
}

std::string FileModeString(uint32_t mode) {
  std::string s(10, '-');
  switch (mode & kModeType) {
    case kModeFifo:
      s[0] = 'p';
      break;
    case kModeCharDevice:
      s[0] = 'c';
      break;
    case kModeDir:
      s[0] = 'd';
      break;
    case kModeBlockDevice:
      s[0] = 'b';
      break;
    case kModeRegular:
      s[0] = '-';
      break;
    case kModeSymlink:
      s[0] = 'l';
      break;
    case kModeSocket:
      s[0] = 's';
      break;
    default:
      s[0] = '?';
      break;
  }
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Bit 8 (owner read) lands in s[1] and bit 0 (others execute) in s[9].
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) s[1 + i] = kRwx[i];
  }
  // These share the execute columns, so they must follow the loop: the letter already there picks
  // lower case (execute set) or upper case. 0104644 gives "-rwSr--r--".
  if (mode & kModeSetuid) s[3] = s[3] == 'x' ? 's' : 'S';
  if (mode & kModeSetgid) s[6] = s[6] == 'x' ? 's' : 'S';
  if (mode & kModeSticky) s[9] = s[9] == 'x' ? 't' : 'T';
  return s;
}

void MarshalAttrsValue(std::string& buf, uint32_t flags, const AttrsValue& attrs) {
  if (auto* raw = std::get_if<std::string>(&attrs)) {
    // Flags are not consulted here, so the raw body must already match the flags word it is sent
    // with.
    buf += *raw;
  } else if (auto* st = std::get_if<FileStat>(&attrs)) {
    MarshalFileStat(buf, flags, *st);
  } else if (auto* fi = std::get_if<FileInfo>(&attrs)) {
    // The caller's flags win over the computed ones; ids selected but not reported go out as
    // zeros.
    MarshalFileStat(buf, flags, FileStatFromInfo(*fi).second);
  }
}

base::Result<FileStat> UnmarshalAttrsValue(uint32_t flags, const AttrsValue& attrs) {
  if (auto* raw = std::get_if<std::string>(&attrs)) {
    // Decoding moves only this local view: attrs stays as it is, and bytes left over are ignored.
    std::string_view in = *raw;
    return UnmarshalFileStat(flags, in);
  }
  if (auto* st = std::get_if<FileStat>(&attrs)) return *st;
  return FileStatFromInfo(std::get<FileInfo>(attrs)).second;
}

}  // namespace tolv::sharing::sftp
