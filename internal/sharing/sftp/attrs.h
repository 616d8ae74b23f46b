// The SFTP version 3 attribute block and the file information that handlers
// report.
//
// On the wire a block is a flags word followed by the fields the flags
// select, in this order: size (uint64), uid and gid (uint32 each),
// permissions (uint32), atime and mtime (uint32 each), then a count and that
// many pairs of strings. Mode words use the POSIX layout: type in bits 12 to
// 15, setuid 0x800, setgid 0x400, sticky 0x200, permissions 0x1ff.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::sharing::sftp {

// Attribute flag bits.
enum : uint32_t {
  kAttrSize = 0x00000001,
  kAttrUidGid = 0x00000002,
  kAttrPermissions = 0x00000004,
  kAttrAcModTime = 0x00000008,
  kAttrExtended = 0x80000000,
};

// POSIX mode bits as the protocol carries them.
enum : uint32_t {
  kModeType = 0xF000,
  kModeFifo = 0x1000,
  kModeCharDevice = 0x2000,
  kModeDir = 0x4000,
  kModeBlockDevice = 0x6000,
  kModeRegular = 0x8000,
  kModeSymlink = 0xA000,
  kModeSocket = 0xC000,
  kModeSetuid = 0x800,
  kModeSetgid = 0x400,
  kModeSticky = 0x200,
  kModePerm = 0x1FF,
};

struct StatExtended {
  std::string ext_type;
  std::string ext_data;
  friend bool operator==(const StatExtended&, const StatExtended&) = default;
};

// A decoded attribute block. Fields whose flag was clear stay zero.
struct FileStat {
  uint64_t size = 0;
  uint32_t mode = 0;
  uint32_t mtime = 0;  // seconds since 1970-01-01 UTC
  uint32_t atime = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<StatExtended> extended;

  // The times read as non-negative seconds since 1970.
  std::chrono::sys_seconds ModTime() const;
  std::chrono::sys_seconds AccessTime() const;
  // The host mode of `mode`: a known file type is kept, anything else reads
  // as a regular file; permissions, setuid, setgid and sticky are kept and all
  // other bits dropped.
  uint32_t FileMode() const;

  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// What a handler reports for one file.
struct FileInfo {
  // The last element of the path only.
  std::string name;
  int64_t size = 0;
  // Host file mode in the POSIX layout (st_mode). A type that is none of the
  // seven known ones (0 included) is "irregular" and is sent without type
  // bits.
  uint32_t mode = 0;
  std::chrono::sys_seconds mtime{};
  // Owner and group ids, when the file system reports them. They are sent in
  // attribute blocks only when present.
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  // Extension pairs, when the file system reports them; sent when not empty.
  std::optional<std::vector<StatExtended>> extended;
  // System data: a decoded attribute block the information came from, whose
  // ids a long name shows.
  std::optional<FileStat> sys;

  bool IsDir() const { return (mode & kModeType) == kModeDir; }
  bool IsRegular() const { return (mode & kModeType) == kModeRegular; }
};

// The attribute flags and record that describe fi: always size, permissions
// and times (flags 13, atime equal to mtime, times modulo 2^32), plus ids and
// extension pairs when fi reports them.
std::pair<uint32_t, FileStat> FileStatFromInfo(const FileInfo& fi);

// The POSIX mode word sent for a host mode: known types kept, others without
// type bits.
uint32_t PosixMode(uint32_t host_mode);

// Appends the fields that flags select (not the flags word itself).
void MarshalFileStat(std::string& buf, uint32_t flags, const FileStat& st);
// Appends a whole block (flags word and fields) describing fi.
void MarshalFileInfo(std::string& buf, const FileInfo& fi);
// Decodes a block body under flags; `in` is advanced past the fields read.
// Every shortfall, and a count of pairs that the remaining bytes could not
// hold, gives "packet too short".
base::Result<FileStat> UnmarshalFileStat(uint32_t flags, std::string_view& in);

// The attributes of an open or set-attribute request: the raw block body as
// received (decoded on demand), a decoded record, or a file's information.
using AttrsValue = std::variant<std::string, FileStat, FileInfo>;

// Appends the fields that flags select from whichever form attrs holds; raw
// bytes go out as they are.
void MarshalAttrsValue(std::string& buf, uint32_t flags, const AttrsValue& attrs);
// The record attrs stands for: raw bytes decoded under flags, the others as
// they are.
base::Result<FileStat> UnmarshalAttrsValue(uint32_t flags, const AttrsValue& attrs);

// The ten-letter mode string of a POSIX mode word ("drwxr-xr-x").
std::string FileModeString(uint32_t mode);

}  // namespace tolv::sharing::sftp
