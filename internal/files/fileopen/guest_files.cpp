/*
 * Supplies one shared AbsentGuestFiles, built on the first call and reused by later ones.
 */
#include "internal/files/fileopen/guest_files.h"

#include "internal/foundation/webjson/webjson.h"

namespace tolv::files::fileopen {

GuestFiles& GuestFiles::Absent() {
  static AbsentGuestFiles absent(webjson::NotBuiltText("本机文件选择"));
  return absent;
}

}  // namespace tolv::files::fileopen
