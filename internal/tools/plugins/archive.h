// Plugin archives and content digests.
//
// Plugins travel as one archive: a gzip-compressed tar whose single top
// folder is the plugin's name, every entry mode 0755 with zero owners and
// times, in byte order of the relative paths. The content digest is the
// SHA-256 of one record per item below the top folder ("D" NUL path NUL LF
// for a folder, "F" NUL path NUL size NUL bytes LF for a file), so it names
// a plugin's content wherever its folder lies and whatever its times.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::plugins {

// At most 2000 files and 100 MiB of content in one plugin, and 20 MiB of
// compressed archive.
inline constexpr int kMaxFiles = 2000;
inline constexpr int64_t kMaxContentBytes = 100LL << 20;
inline constexpr int64_t kMaxArchiveBytes = 20LL << 20;

// 1 to 40 bytes of lower-case ASCII letters and digits in groups joined by
// single hyphens.
bool ValidPluginName(std::string_view name);

// The three numbers of an X.Y.Z version (surrounding blanks and anything
// from the first "-" ignored); false when it cannot be read.
bool parseCoreVersion(std::string_view version, std::array<int64_t, 3>& out);

struct VersionOrder {
  int order = 0;  // -1, 0 or 1
  bool ok = false;
};
// -1, 0 or 1 as a is lower, equal or higher than b; {0, false} when either
// cannot be read.
VersionOrder CompareVersions(std::string_view a, std::string_view b);

// The content digest's record writer: one record per item below the top
// folder, fed in byte order of the relative paths.
class ContentDigest {
 public:
  void Folder(std::string_view rel);
  void File(std::string_view rel, std::string_view bytes);
  // 64 lower-case hexadecimal digits.
  std::string Hex();

 private:
  crypto::Sha256Stream hash_;
};

struct PluginArchive {
  std::string bytes;
  std::string digest;  // 64 lower-case hexadecimal digits
};

// The tar writer of plugin archives: one ustar entry (type '0' for a file,
// '5' for a folder, whose name ends in "/") with zero times, owners and
// groups, a pax path record first for a name over 100 bytes, and the data
// padded to the block; FinishTar ends the archive.
void AppendTarEntry(std::string& tar, std::string_view name, char type, std::string_view bytes,
                    uint32_t mode = 0755);
void FinishTar(std::string& tar);

// Packs an installed plugin folder. Reads the folder only.
base::Result<PluginArchive> ArchivePlugin(const std::string& dir, std::string_view name);

// Unpacks an archive into dest: every path inside the folder of the name,
// at most 2000 files and 100 MiB, files and folders only.
base::Error UnpackPlugin(std::string_view archive, std::string_view name, const std::string& dest);

// A fresh staging folder <plugins_dir>/<prefix><random>, made 0700 (with
// the plugins folder, 0700, when it is missing). The folder and all it holds
// are removed when the value goes.
class StageDir {
 public:
  static base::Result<StageDir> Make(const std::string& plugins_dir, std::string_view prefix);
  StageDir(StageDir&& o) noexcept;
  StageDir& operator=(StageDir&&) = delete;
  ~StageDir();
  const std::string& path() const { return path_; }

 private:
  StageDir() = default;
  std::string path_;
};

// Installs an archive as plugins_dir/<name> through a staging folder, with
// the manifest, platform and version checks; nothing is left behind on a
// failure but plugins_dir itself.
base::Result<Manifest> InstallArchive(std::string_view archive, std::string_view name,
                                      const std::string& plugins_dir, std::string_view version);

}  // namespace tolv::tools::plugins
