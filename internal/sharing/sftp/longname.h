// Long names: the one-line listing, in the manner of a Unix long directory
// listing, sent with every entry of a directory read.
#pragma once

#include <chrono>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/sharing/sftp/attrs.h"
#include "internal/sharing/sftp/request.h"

namespace tolv::sharing::sftp {

// "<mode> <links> <owner> <group> <size> <Mon d> <time or year> <name>":
// links are always 1; owner and group are the ids of fi (its system data
// first, then its own ids, else 0), renamed by lookup when one is given; the
// time of day shows for times from six calendar months before now on
// (including the future), the year for older ones. Times are read in the
// local zone.
std::string RunLs(NameLookupFileLister* lookup, const FileInfo& fi);
std::string RunLsAt(NameLookupFileLister* lookup, const FileInfo& fi,
                    std::chrono::system_clock::time_point now);

// Names from the system's accounts; an id that names no account stays the id
// text. It is a FileLister only to complete the interface: Filelist always
// fails with "unimplemented stub".
class OsIdLookup : public FileLister, public NameLookupFileLister {
 public:
  base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& r) override;
  std::string LookupUserName(const std::string& uid) override;
  std::string LookupGroupName(const std::string& gid) override;
};

}  // namespace tolv::sharing::sftp
