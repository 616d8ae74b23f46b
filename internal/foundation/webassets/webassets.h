// The web workbench compiled into the program, and the check that it is
// complete and unchanged.
//
// The folder assets/web is embedded under "web/": the workbench page
// (web/index.html), the phone page (web/mobile.html), the product icon, the
// scripts and style sheets under web/assets/, and web/build-integrity.json,
// which the build writes with the SHA-256 digest of every other file.
#pragma once

#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/fileserver.h"
#include "internal/foundation/webassets/fs.h"

namespace tolv::webassets {

struct EmbeddedFile {
  std::string_view path;   // "web/index.html"; "/" separators
  std::string_view bytes;  // lives for the whole program
};

// Every embedded file, sorted by path.
const std::vector<EmbeddedFile>& Files();

// The embedded files as a file system (paths as in Files()).
const FS& EmbeddedFS();

// The embedded "web" folder as the tree that web::FileServer serves (paths
// relative to the folder: "index.html", "assets/workbench.js"). The files
// carry no modification time, so no Last-Modified goes out.
base::Result<web::EmbeddedFS> WebFileTree();

// The name of the build-integrity list at the top of the web folder.
inline constexpr std::string_view kIntegrityList = "build-integrity.json";

// Checks the embedded "web" folder with VerifyWebAssets(fs).
base::Error VerifyWebAssets();

// Checks a web folder against its build-integrity list; the first failure
// wins:
//   list unreadable  "前端完整性清单缺失，请重新构建界面：<read error>" (wraps it)
//   list not JSON, version not 1, index.html or mobile.html missing or empty
//                    "前端完整性清单无效，请重新构建界面"
//   a listed file unreadable   "前端资源缺失：<path>"
//   a listed file's SHA-256 (64 lower-case hex digits) differs
//                    "前端资源损坏：<path>，请重新构建界面"
// Files that the list does not name are not checked.
base::Error VerifyWebAssets(const FS& web);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace tolv::webassets
