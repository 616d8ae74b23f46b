// Writing small ISO 9660 volumes: a handful of files in the root directory,
// such as the seed volume a guest reads its host name and keys from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::vm::drivers::iso9660 {

// A file of the root directory. name is an ISO 9660 level-1 name: upper-case
// letters A-Z, digits and '_', a base name of 1 to 8 characters and, after at
// most one '.', an extension of 1 to 3 characters ("HOSTNAME", "HOSTKEY.PUB").
struct File {
  std::string name;
  std::string data;
};

// Writes an ISO 9660 volume holding the files in its root directory to path
// (created 0600, written to a temporary file beside it and renamed over
// path). volume_id is 1 to 32 characters of A-Z, 0-9 and '_'. A bad name, a
// name given twice or a bad volume id is an error and writes nothing; an
// earlier file at path is then left as it was.
base::Error WriteISO(const std::string& path, std::string_view volume_id, const std::vector<File>& files);

}  // namespace tolv::vm::drivers::iso9660
