// The saved-download store as the web workbench lists it, and the writing of
// a downloaded file to a place the user chose without ever leaving a partial
// target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"

namespace tolv::web {
class ResponseWriter;
}

namespace tolv::browser::browser {

// The list of GET /api/browser/files/saved for a profile directory: the
// valid records, newest first, at most 100; [] without the store folder;
// 500 "无法读取已保存的位置" when it cannot be listed.
void ServeSavedDownloads(web::ResponseWriter& w, const std::string& profile);

// Writes the reader's bytes to target: into ".tolv-download-<random>.part"
// made exclusively in target's resolved folder, synced, then renamed over
// target. A target that exists and is not a regular file (a link counts as
// not regular) is refused ("请选择普通文件保存位置"); a copy that fails or
// differs from a declared length (not negative) leaves target untouched and
// no temporary file ("保存未完成，原文件未覆盖；请检查空间或连接后重试").
// before_rename, when given, runs once the copy is complete, just before the
// rename: its error removes the temporary file, leaves target untouched and
// is returned.
base::Error SaveDownloadedStream(const std::string& target, base::Reader& reader,
                                 int64_t declared_length,
                                 const std::function<base::Error()>& before_rename = {});

}  // namespace tolv::browser::browser
