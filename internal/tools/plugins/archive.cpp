/*
 * Packs a plugin folder into a gzipped tar with a content digest, and unpacks and installs such
 * archives. Packing walks the folder, checks and sorts the entries, then feeds the same bytes to
 * the tar and the digest. Installing unpacks into a temporary folder beside the target, checks the
 * manifest there and renames the result into place, so a failed install leaves nothing at the
 * target. The tar writer and reader must agree on block padding, checksums and long-name records.
 * The same file count and content size limits apply in both directions.
 */
#include "internal/tools/plugins/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/zip/gzip.h"

namespace tolv::tools::plugins {

namespace fs = std::filesystem;

namespace {

// One shared error serves the file and content limits here and is also handed to Gunzip for its
// own limit.
const base::Error& ErrTooLarge() {
  return base::Sentinel<ErrTooLarge>("the plugin archive is too large");
}

// ---- tar ----------------------------------------------------------------------

constexpr size_t kBlock = 512;

// Fills the digits from the right; with width 8, 0755 becomes "0000755" and a NUL. Bits that do
// not fit are dropped.
void Octal(char* field, size_t width, uint64_t value) {
  // width - 1 digits and a NUL.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

// Owner, group and time are written as zero, so they never make two archives of the same content
// differ. A name over 100 bytes is cut here, which is why AppendHeader puts the full one in a
// record before it.
std::string HeaderBlock(std::string_view name, char type, uint64_t size, uint32_t mode = 0755) {
  std::string h(kBlock, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  Octal(h.data() + 100, 8, mode);
  Octal(h.data() + 108, 8, 0);
  Octal(h.data() + 116, 8, 0);
  Octal(h.data() + 124, 12, size);
  Octal(h.data() + 136, 12, 0);
  // The checksum is taken with its own field filled with spaces, and UnpackPlugin counts it the
  // same way, so this must come before the sum.
  std::memset(h.data() + 148, ' ', 8);
  h[156] = type;
  // The literal is split because "\000" would be read as a single octal escape instead of a NUL
  // and two zeros.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits suffice: 512 bytes of 255 sum to 130560, below 8^6 = 262144. The field then ends
  // with a NUL and a space.
  Octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

// Padding is worked out from the whole string's length, so the tar must have started at offset 0
// of this string.
void Pad(std::string& out) {
  if (out.size() % kBlock) out.append(kBlock - out.size() % kBlock, '\0');
}

// One entry's header: a pax record first for a name that does not fit.
void AppendHeader(std::string& out, std::string_view name, char type, uint64_t size, uint32_t mode = 0755) {
  if (name.size() > 100) {
    const std::string record = " path=" + std::string(name) + "\n";
    // The record's length counts its own digits.
    size_t len = 0;
    // Adding digits can lengthen the number itself, so sizes are tried until one fits. A 998-byte
    // record fails with 3 digits (1001 has four) and settles on 4, giving 1002.
    for (size_t digits = 1; digits < 12; ++digits) {
      len = record.size() + digits;
      if (std::to_string(len).size() == digits) break;
    }
    const std::string pax = std::to_string(len) + record;
    out += HeaderBlock("PaxHeaders/" + std::string(name.substr(0, 80)), 'x', pax.size());
    out += pax;
    Pad(out);
  }
  out += HeaderBlock(name, type, size, mode);
}

// Clears ok on a bad character but never sets it, so one flag can gather the outcome of several
// fields. A blank field reads as 0. The widest field read here has 12 digits, or 36 bits, so v
// cannot overflow.
uint64_t ReadOctal(const char* p, size_t n, bool& ok) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + static_cast<uint64_t>(p[i] - '0');
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') ok = false;
  }
  return v;
}

// A name that fills its field has no closing NUL, hence the bounded length.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The size is the one seen during the walk; packing compares it with the bytes read later.
struct Item {
  std::string rel;
  std::string full;
  bool folder = false;
  int64_t size = 0;
};

// Resolves a path by its text alone, without touching the disk: "a/./b//../c" becomes "a/c". A
// leading ".." stays in a relative path and vanishes in an absolute one, and a path with nothing
// left becomes ".".
std::string Lexical(std::string_view name) {
  std::vector<std::string> parts;
  bool absolute = name.starts_with('/');
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    pos = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

// The name becomes a folder name and the archive's top path, so slashes and dots must not pass.
// Starting with prev_hyphen set lets one flag refuse "-a", "a--b" and "a-".
bool ValidPluginName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  bool prev_hyphen = true;  // no leading hyphen
  for (char c : name) {
    if (c == '-') {
      if (prev_hyphen) return false;
      prev_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      prev_hyphen = false;
    } else {
      return false;
    }
  }
  return !prev_hyphen;
}

// Takes exactly three numbers and ignores what follows the first hyphen: "1.2.3-beta" gives 1, 2,
// 3. On failure, out may already hold the leading parts.
bool parseCoreVersion(std::string_view version, std::array<int64_t, 3>& out) {
  std::string_view s = base::TrimSpace(version);
  s = s.substr(0, s.find('-'));
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    std::string_view part = s.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    // Eighteen digits always fit in int64_t, so the sum below cannot overflow.
    if (part.empty() || part.size() > 18) return false;
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    out[i] = n;
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return true;
}

// When either version does not parse, the second value is false and the 0 does not mean equal.
// Suffixes after a hyphen are ignored, so "1.2.0-rc" and "1.2.0" compare equal.
VersionOrder CompareVersions(std::string_view a, std::string_view b) {
  std::array<int64_t, 3> x{}, y{};
  if (!parseCoreVersion(a, x) || !parseCoreVersion(b, y)) return {0, false};
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return {x[i] < y[i] ? -1 : 1, true};
  }
  return {0, true};
}

// The explicit lengths keep the NUL bytes, which a plain C string would end at. The leading letter
// keeps an empty file and a folder of the same name apart.
void ContentDigest::Folder(std::string_view rel) {
  const std::string head = std::string("D\0", 2) + std::string(rel) + std::string("\0\n", 2);
  hash_.Update(head.data(), head.size());
}

// Hashing the length before the bytes marks where the content ends, so file data cannot be
// mistaken for the start of another entry.
void ContentDigest::File(std::string_view rel, std::string_view bytes) {
  const std::string head = std::string("F\0", 2) + std::string(rel) + std::string("\0", 1) +
                           std::to_string(bytes.size()) + std::string("\0", 1);
  hash_.Update(head.data(), head.size());
  hash_.Update(bytes.data(), bytes.size());
  hash_.Update("\n", 1);
}

std::string ContentDigest::Hex() {
  const auto sum = hash_.Finish();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

void AppendTarEntry(std::string& tar, std::string_view name, char type, std::string_view bytes, uint32_t mode) {
  AppendHeader(tar, name, type, bytes.size(), mode);
  tar += bytes;
  Pad(tar);
}

// UnpackPlugin reports an unexpected EOF when it meets no zero block, so a tar built with
// AppendTarEntry needs this call at the end.
void FinishTar(std::string& tar) { tar.append(2 * kBlock, '\0'); }

base::Result<PluginArchive> ArchivePlugin(const std::string& dir, std::string_view name) {
  if (!ValidPluginName(name)) return base::Fail(std::string("invalid plugin name"));
  auto manifest = LoadManifest(dir);
  if (!manifest) return base::Fail(manifest.error());
  if (manifest->name != name) {
    return base::Fail("manifest name " + base::Quote(manifest->name) + " does not match " +
                      base::Quote(name));
  }
  // lstat does not follow links, so a symbolic link to a folder is refused as well.
  struct stat top {};
  if (::lstat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) {
    return base::Fail(std::string("plugin directory is not a plain folder"));
  }
  std::vector<Item> items;
  int files = 0;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return base::Fail(base::Error::New(ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::Error::New(ec.message()));
    const fs::path full = it->path();
    std::string rel = fs::path(full).lexically_relative(dir).generic_string();
    bool bad = rel.find('\\') != std::string::npos;
    for (const auto& part : fs::path(rel)) bad = bad || part == "..";
    if (bad) return base::Fail("unexpected path " + base::Quote(rel));
    struct stat st {};
    // Links are seen as links here and fall to the last branch, so one inside the folder fails the
    // whole packing.
    if (::lstat(full.c_str(), &st) != 0) return base::Fail(base::Error::New(std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
      items.push_back({rel, full.string(), true, 0});
    } else if (S_ISREG(st.st_mode)) {
      ++files;
      total += st.st_size;
      items.push_back({rel, full.string(), false, st.st_size});
      // The limits are checked during the walk, before any file's content is loaded for the tar.
      if (files > kMaxFiles || st.st_size < 0 || total > kMaxContentBytes) {
        return base::Fail(ErrTooLarge());
      }
    } else {
      return base::Fail(rel + " is not a plain file or folder");
    }
  }
  // Directory order depends on the file system; sorting gives the same tree the same tar and
  // digest. A folder also comes before its contents, since its path is a prefix of theirs.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.rel < b.rel; });

  std::string tar;
  ContentDigest digest;
  // The top folder goes into the tar but not into the digest, which covers paths relative to it.
  AppendHeader(tar, std::string(name) + "/", '5', 0);
  for (const Item& item : items) {
    if (item.folder) {
      AppendHeader(tar, std::string(name) + "/" + item.rel + "/", '5', 0);
      digest.Folder(item.rel);
      continue;
    }
    std::ifstream in(item.full, std::ios::binary);
    if (!in) return base::Fail(base::Error::New("open " + item.rel + ": " + std::strerror(errno)));
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return base::Fail(base::Error::New("read " + item.rel));
    // The limits were checked against the earlier size, so a file that has since grown or shrunk
    // stops the packing.
    if (static_cast<int64_t>(bytes.size()) != item.size) {
      return base::Fail(item.rel + " changed while packing");
    }
    AppendHeader(tar, std::string(name) + "/" + item.rel, '0', bytes.size());
    tar += bytes;
    Pad(tar);
    digest.File(item.rel, bytes);
  }
  tar.append(2 * kBlock, '\0');
  auto gz = zip::Gzip(tar);
  if (!gz) return base::Fail(gz.error());
  if (static_cast<int64_t>(gz->size()) > kMaxArchiveBytes) {
    return base::Fail(std::string("the compressed plugin archive is too large"));
  }
  return PluginArchive{std::move(*gz), digest.Hex()};
}

// Writes into dest while reading, so an error can leave some files behind for the caller to
// remove. An empty error means success.
base::Error UnpackPlugin(std::string_view archive, std::string_view name, const std::string& dest) {
  // Content, headers and padding of the largest plugin that may pass.
  const size_t limit = static_cast<size_t>(kMaxContentBytes) + (64u << 20);
  auto tar = zip::Gunzip(archive, limit, ErrTooLarge());
  if (!tar) return tar.error();
  int files = 0;
  int64_t total = 0;
  size_t pos = 0;
  std::string pax_path;
  while (pos + kBlock <= tar->size()) {
    const char* h = tar->data() + pos;
    // The first zero block ends the archive, and what follows it is ignored.
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) return {};
    bool ok = true;
    const uint64_t size = ReadOctal(h + 124, 12, ok);
    const uint64_t sum = ReadOctal(h + 148, 8, ok);
    unsigned computed = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      computed += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    }
    if (!ok || sum != computed) return base::Error::New("archive/tar: invalid tar header");
    const char type = h[156];
    pos += kBlock;
    // The loop condition keeps pos within the tar, so this subtraction cannot wrap.
    if (size > tar->size() - pos) return base::Error::New("unexpected EOF");
    std::string_view data(tar->data() + pos, size);
    // Data is stored in whole blocks: a size of 513 moves pos by 1024.
    pos += (size + kBlock - 1) / kBlock * kBlock;
    if (type == 'x') {
      // Extended records: "<len> key=value\n"; only the path is used.
      size_t at = 0;
      while (at < data.size()) {
        size_t space = data.find(' ', at);
        if (space == std::string_view::npos) return base::Error::New("archive/tar: invalid pax record");
        size_t len = 0;
        for (size_t i = at; i < space; ++i) {
          if (data[i] < '0' || data[i] > '9') return base::Error::New("archive/tar: invalid pax record");
          len = len * 10 + static_cast<size_t>(data[i] - '0');
        }
        if (len == 0 || at + len > data.size() || data[at + len - 1] != '\n')
          return base::Error::New("archive/tar: invalid pax record");
        // For "12 path=a/b\n" at offset 0 the space is at 2, so 12 - 2 - 2 = 8 bytes remain:
        // "path=a/b".
        std::string_view record = data.substr(space + 1, at + len - space - 2);
        if (record.starts_with("path=")) pax_path = std::string(record.substr(5));
        at += len;
      }
      continue;
    }
    if (type == 'g') continue;
    std::string raw = Field(h, 100);
    // The ustar format may split a long name, keeping its front part in a separate prefix field.
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != '\0') {
      raw = Field(h + 345, 155) + "/" + raw;
    }
    if (!pax_path.empty()) raw = std::move(pax_path);
    // A moved-from string has no set value; clearing it makes sure the recorded path serves one
    // entry and not the next.
    pax_path.clear();
    const std::string clean = Lexical(raw);
    // The path must already be in its simplest form, apart from one closing slash, and lie under
    // the plugin's name. For the plugin "files", "files/a" passes, while "files/../x" fails
    // because it cleans to "x".
    bool accepted = (raw == clean || raw == clean + "/") && !clean.starts_with('/') &&
                    raw.find('\\') == std::string::npos &&
                    (clean == name || clean.starts_with(std::string(name) + "/"));
    for (const auto& part : fs::path(clean)) accepted = accepted && part != "..";
    if (!accepted) return base::Error::New("the plugin archive holds an unexpected path " + base::Quote(raw));
    const fs::path local = fs::path(dest) / clean;
    std::error_code ec;
    if (type == '0' || type == '\0' || type == '7') {
      ++files;
      total += static_cast<int64_t>(size);
      if (files > kMaxFiles || total > kMaxContentBytes) return ErrTooLarge();
      fs::create_directories(local.parent_path(), ec);
      if (ec) return base::Error::New(ec.message());
      // O_EXCL makes a second entry for the same path fail instead of overwriting the first. The
      // mode stored in the header is not used.
      int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
      if (fd < 0) return base::SysErr("open " + local.string(), errno);
      size_t written = 0;
      base::Error copy_err;
      while (written < data.size()) {
        // write may take fewer bytes than asked or be interrupted, so the loop goes on from what
        // was written.
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
          if (errno == EINTR) continue;
          copy_err = base::SysErr("write " + local.string(), errno);
          break;
        }
        written += static_cast<size_t>(n);
      }
      // The file is closed before either error is returned, so no descriptor leaks; close itself
      // can report a late write failure.
      const int close_rc = ::close(fd);
      if (copy_err) return copy_err;
      if (close_rc != 0) return base::SysErr("close " + local.string(), errno);
    } else if (type == '5') {
      fs::create_directories(local, ec);
      if (ec) return base::Error::New(ec.message());
    } else {
      return base::Error::New("the plugin archive holds " + base::Quote(raw) +
                              ", which is neither a file nor a folder");
    }
  }
  return base::Error::New("unexpected EOF");
}

// The folder is made inside plugins_dir so that a later rename need not cross file systems. The
// mode of plugins_dir is set only when it is created here.
base::Result<StageDir> StageDir::Make(const std::string& plugins_dir, std::string_view prefix) {
  std::error_code ec;
  if (!fs::exists(plugins_dir, ec)) {
    fs::create_directories(plugins_dir, ec);
    if (ec) return base::Fail(base::Error::New("mkdir " + plugins_dir + ": " + ec.message()));
    ::chmod(plugins_dir.c_str(), 0700);
  }
  std::string path = plugins_dir + "/" + std::string(prefix) + platform::RandomToken().substr(0, 16);
  if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(base::SysErr("mkdir " + path, errno));
  StageDir out;
  out.path_ = std::move(path);
  return out;
}

// Emptying the source leaves one owner; otherwise both destructors would remove the folder.
StageDir::StageDir(StageDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

StageDir::~StageDir() {
  if (path_.empty()) return;
  std::error_code e;
  // The error_code form reports a failed removal without throwing a filesystem error out of the
  // destructor.
  fs::remove_all(path_, e);
}

base::Result<Manifest> InstallArchive(std::string_view archive, std::string_view name,
                                      const std::string& plugins_dir, std::string_view version) {
  if (!ValidPluginName(name)) return base::Fail(std::string("invalid plugin name"));
  if (archive.empty() || static_cast<int64_t>(archive.size()) > kMaxArchiveBytes) {
    return base::Fail(std::string("the plugin archive is empty or too large"));
  }
  const std::string target = plugins_dir + "/" + std::string(name);
  struct stat st {};
  // With lstat, a broken link at the target also counts as installed, and an error other than "not
  // found" stops the install.
  if (::lstat(target.c_str(), &st) == 0) {
    return base::Fail("plugin " + std::string(name) + " is already installed");
  }
  if (errno != ENOENT) return base::Fail(base::SysErr("stat " + target, errno));
  auto stage = StageDir::Make(plugins_dir, ".syncing-");
  if (!stage) return base::Fail(stage.error());
  const std::string& staging = stage->path();
  if (auto err = UnpackPlugin(archive, name, staging)) return base::Fail(err);
  const std::string unpacked = staging + "/" + std::string(name);
  // The manifest is read from the unpacked copy, so an unsuitable plugin is turned away while
  // still in staging.
  auto manifest = LoadManifest(unpacked);
  if (!manifest) return base::Fail(manifest.error());
  if (manifest->name != name) return base::Fail(std::string("the plugin manifest name does not match"));
  if (!manifest->Supported()) {
    return base::Fail(std::string("the plugin does not support this system"));
  }
  if (std::string reason = Unavailable(*manifest, version, true); !reason.empty()) {
    return base::Fail("the plugin is not compatible with this version (" + reason + ")");
  }
  // The plugin appears at its target in one step. The emptied staging folder is then removed by
  // the stage's destructor, as it is on the error returns above.
  if (::rename(unpacked.c_str(), target.c_str()) != 0) {
    return base::Fail(base::SysErr("rename " + unpacked, errno));
  }
  return manifest;
}

}  // namespace tolv::tools::plugins
