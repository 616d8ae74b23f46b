// Recognising ISO 9660 file systems: the volume descriptor set that starts
// at byte 32768 (sector 16 of 2048 bytes).
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::vm::drivers::iso9660 {

// True when the file holds an ISO 9660 file system: a volume descriptor set
// with a valid primary volume descriptor, ended by a set terminator. A file
// that cannot be opened or measured is an error; any other file that does
// not read as ISO 9660 is false without an error.
base::Result<bool> IsISO9660(const std::string& path);

}  // namespace tolv::vm::drivers::iso9660
