/*
 * Moves plugin drafts from a guest environment into host-side review snapshots and answers
 * questions about them. A listing runs an embedded Python program in the guest and decodes its
 * JSON output. A snapshot runs an embedded shell script that emits a tar stream, unpacks it into a
 * temporary folder, validates and hashes it there, and then renames it into place under the
 * draft's name. The digest handed out with a snapshot is the key for later use: ReviewedDraftDir
 * hashes the folder again and returns its path while the two still match. Snapshot creation, that
 * digest check and preview reads take turns under one process-wide mutex.
 */
#include "internal/tools/hosttools/drafts.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <span>
#include <utility>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/tools/hosttools/api.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/tools/plugins/archive.h"
#include "internal/tools/plugins/defaults.h"
#include "internal/tools/plugins/drafts.h"

namespace tolv::tools::hosttools {

namespace guest_plugin_files {
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
}  // namespace guest_plugin_files

// Ties the JSON keys to the members for decoding the guest's listing. The keys are spelled out, so
// renaming a member leaves the JSON unchanged; displayName and submittedAt already differ from
// their members' spelling.
constexpr auto JsonFields(const DraftSubmission*) {
  using S = DraftSubmission;
  using json::Field;
  return json::Fields(
      Field("id", &S::id), Field("name", &S::name), Field("displayName", &S::display_name),
      Field("version", &S::version), Field("description", &S::description),
      Field("summary", &S::summary), Field("target", &S::target), Field("platforms", &S::platforms),
      Field("permissions", &S::permissions), Field("categories", &S::categories),
      Field("contributes", &S::contributes), Field("submittedAt", &S::submitted_at),
      Field("tools", &S::tools), Field("warnings", &S::warnings), Field("files", &S::files));
}

namespace {

using namespace std::chrono_literals;

constexpr size_t kListOutputLimit = 4u << 20;   // 4 MiB
constexpr size_t kTarStreamLimit = 128u << 20;  // 128 MiB
constexpr int64_t kPreviewLimit = 256 * 1024;   // 256 KiB
// Resolution rules for openat2: a path may not leave the folder it starts from, and a symbolic
// link in any component makes the open fail. O_NOFOLLOW alone would look at the last component.
constexpr uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

// The one process-wide draft review lock: snapshots, their digest checks
// and preview reads.
std::mutex& DraftReviewLock() {
  static std::mutex mu;
  return mu;
}

base::Error Fail(std::string text) { return base::Error::New(std::move(text)); }

const base::Error& NotFoundDraft() {
  static const base::Error e = base::Error::New("没有找到该待审核草稿");
  return e;
}

// Searches by exact name and gives an empty view when nothing matches.
std::string_view GuestFile(std::string_view name) {
  for (const auto& [path, bytes] : guest_plugin_files::EmbeddedFiles()) {
    if (path == name) return bytes;
  }
  return {};
}

// Best effort: errors are dropped, and a path that does not exist is no error. Callers that need
// the place to be free find out from their next mkdir or rename.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Reads a plain file whole without following a link at its place.
base::Result<std::string> ReadPlainFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  return platform::ReadFull(fd.get(), -1, path);
}

// Creates the file rel below the folder root (never following a link,
// never over an existing file) with exactly this mode, and writes bytes.
base::Result<platform::UniqueFd> CreateBeneath(int root, std::string_view rel, mode_t mode) {
  auto fd = platform::OpenAt2(root, rel, O_WRONLY | O_CREAT | O_EXCL, mode, kNoLinks);
  if (!fd) return base::Fail(fd.error());
  // The mode given at creation is reduced by the process umask, so it is set again on the open
  // descriptor to make it exact.
  if (base::Error err = platform::Chmod(fd->get(), mode)) return base::Fail(err);
  return std::move(*fd);
}

// Makes the folder rel below root with its parents (0755), each step
// opened without following links; an existing folder is kept. A step that
// exists as anything but a folder fails with ENOTDIR.
base::Error MakeFoldersBeneath(int root, std::string_view rel) {
  if (rel.empty()) return {};
  platform::UniqueFd cur;
  int at = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view part = rel.substr(start, slash - start);
    base::Error made = platform::MkdirAt(at, part, 0755);
    const bool created = !made;
    // EEXIST does not say what is there. The open that follows decides: O_DIRECTORY turns a file
    // into ENOTDIR, and a symbolic link is refused by kNoLinks.
    if (made && !base::IsErrno(made, {EEXIST})) return made;
    auto next = platform::OpenAt2(at, part, O_RDONLY | O_DIRECTORY, 0, kNoLinks);
    if (!next) return next.error();
    // Only a folder made in this call gets its mode corrected for the umask; one that was there
    // before keeps its own.
    if (created) {
      if (base::Error err = platform::Chmod(next->get(), 0755)) return err;
    }
    // cur owns the descriptor that at merely borrows, so at has to be refreshed after the move.
    // The caller's root is never owned here and stays open.
    cur = std::move(*next);
    at = cur.get();
    start = slash + 1;
  }
  return {};
}

std::string ParentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

}  // namespace

// ---- Functions --------------------------------------------------------------

bool IsDraftText(std::string_view bytes) {
  // NUL is itself valid UTF-8, so it needs its own test.
  return bytes.find('\0') == std::string_view::npos && base::ValidUTF8(bytes);
}

// Accepts a relative path of 1 to 200 bytes whose parts are all real names. "a//b" fails on its
// empty middle part and "a/../b" on its second part, while "a/..b" passes because parts are
// compared whole.
bool ValidDraftRelPath(std::string_view path) {
  if (path.empty() || path.size() > 200) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Each regular file adds one record to the digest: path, NUL, "true" or "false" for executable,
// NUL, the hex SHA-256 of its contents, newline. A file main.py with mode 0644 gives main.py, NUL,
// false, NUL, hash, newline. The order of the walk therefore matters, and changing this layout
// makes digests handed out earlier stop matching. Folders add nothing, so an empty folder does not
// alter the digest.
base::Result<DraftTree> ReadDraftTree(const std::string& dir) {
  DraftTree tree;
  crypto::Sha256Stream total;
  base::Error walked = plugins::WalkDraftFolder(
      dir, "", [&](const std::string& rel, const struct stat& st) -> base::Error {
        if (S_ISDIR(st.st_mode)) return {};
        if (!S_ISREG(st.st_mode)) return Fail(rel + " 不是普通文件或文件夹");
        auto bytes = ReadPlainFile(dir + "/" + rel);
        if (!bytes) return bytes.error();
        DraftFileInfo info;
        info.path = rel;
        info.size = static_cast<int64_t>(bytes->size());
        info.sha256 = crypto::Sha256Hex(*bytes);
        info.text = IsDraftText(*bytes);
        std::string line = rel;
        line += '\0';
        // Any one execute bit counts, the same test by which extraction and copying choose 0755 or
        // 0644. Other mode bits do not affect the digest.
        line += (st.st_mode & 0111) ? "true" : "false";
        line += '\0';
        line += info.sha256;
        line += '\n';
        total.Update(line.data(), line.size());
        tree.files.push_back(std::move(info));
        return {};
      });
  if (walked) return base::Fail(walked);
  const std::array<uint8_t, 32> sum = total.Finish();
  tree.digest =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  return tree;
}

// Stops at the first bad entry and leaves what was already written in dir, so the caller has to
// remove the folder on failure, as SnapshotDraft does with its guard.
base::Error ExtractPlainTar(std::string_view tar, const std::string& dir) {
  // No resolve limits apply to dir itself, which the caller chose; the entry names below it are
  // resolved under kNoLinks.
  auto root = platform::OpenAt2(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0, 0);
  if (!root) return root.error();
  struct archive* a = archive_read_new();
  if (a == nullptr) return Fail("解包草稿失败：cannot start the tar reader");
  base::ScopeExit free_reader([a] { archive_read_free(a); });
  // No decompression filter is enabled, so the input has to be a bare tar stream.
  archive_read_support_format_tar(a);
  // Copies the reader's message, which may be null, into an error of its own, so the result
  // outlives the reader that free_reader releases.
  auto reader_error = [a]() {
    const char* why = archive_error_string(a);
    base::Error cause = base::Error::New(why ? why : "tar reader failed");
    return base::WithCause("解包草稿失败：" + cause.message(), cause);
  };
  if (archive_read_open_memory(a, tar.data(), tar.size()) != ARCHIVE_OK) return reader_error();
  int files = 0;
  int64_t total = 0;
  std::string buf(1 << 16, '\0');
  while (true) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reader_error();
    const char* raw = archive_entry_pathname(e);
    const std::string written = raw ? raw : "";
    std::string_view name = written;
    if (name.starts_with("./")) name.remove_prefix(2);
    const std::string clean = paths::Clean(name);
    // The entry stands for dir itself, which is already open.
    if (clean == ".") continue;
    // Quotes the name as the archive spells it, not the cleaned form, and serves each later case
    // where the path is at fault.
    const base::Error illegal = Fail("草稿包含非法路径 " + base::Quote(written));
    if (!ValidDraftRelPath(clean)) return illegal;
    const mode_t type = archive_entry_filetype(e);
    // Tested apart from the type, because a hard link entry may otherwise look like an ordinary
    // file.
    const bool hard_link = archive_entry_hardlink(e) != nullptr;
    if (type == AE_IFDIR && !hard_link) {
      base::Error err = MakeFoldersBeneath(root->get(), clean);
      if (base::IsErrno(err, {ENOTDIR})) return illegal;
      if (err) return err;
      continue;
    }
    if (type != AE_IFREG || hard_link)
      return Fail("草稿包含不允许的特殊文件 " + base::Quote(clean));
    ++files;
    const int64_t size = archive_entry_size(e);
    // Subtracting total from the limit, instead of adding size to total, cannot overflow: total
    // never exceeds the limit here. With 10 bytes left, a declared size of 10 passes and 11 fails.
    // The check precedes creation of the file, and folders do not count towards the number of
    // files.
    if (files > plugins::kMaxFiles || size < 0 || size > plugins::kMaxContentBytes - total) {
      return Fail("草稿文件数量或体积超过限制");
    }
    total += size;
    // A tar stream may name a file before its folder, or never name the folder, so parents are
    // made on demand.
    if (base::Error err = MakeFoldersBeneath(root->get(), ParentOf(clean))) {
      if (base::IsErrno(err, {ENOTDIR})) return illegal;
      return err;
    }
    // Reduces the archive's mode to two values: 0640 becomes 0644 and 0710 becomes 0755. Setuid
    // and similar bits are dropped.
    const mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    auto out = CreateBeneath(root->get(), clean, mode);
    if (!out) {
      // EEXIST means the archive used this name before, for a file or a folder, or that dir was
      // not empty.
      if (base::IsErrno(out.error(), {EEXIST, ENOTDIR})) return illegal;
      return out.error();
    }
    int64_t got = 0;
    // Asks for up to one byte more than the declared size, so that surplus data shows itself. For
    // 70000 bytes the requests are 65536, then 4465, which yields 4464, then 1, which yields 0 and
    // ends the loop. A surplus byte would make got 70001 and leave before that block is written;
    // an early end leaves got too small. Both fail the comparison after the loop.
    while (got <= size) {
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size + 1 - got));
      const la_ssize_t n = archive_read_data(a, buf.data(), want);
      if (n < 0) return base::WithCause("草稿文件大小不一致", reader_error());
      if (n == 0) break;
      got += n;
      if (got > size) break;
      if (base::Error err = platform::WriteFull(out->get(), buf.data(), static_cast<size_t>(n),
                                                dir + "/" + clean)) {
        return err;
      }
    }
    if (got != size) return Fail("草稿文件大小不一致");
    // Closed explicitly so that an error reported at close is returned; the destructor has no way
    // to pass it on.
    if (base::Error err = out->Close()) return err;
  }
  return {};
}

// The folder dst must exist, and a file already there under the same name makes the copy fail.
// Paths, contents and executability carry over, so a copy into an empty folder has the same digest
// as its source.
base::Error CopyPlainTree(const std::string& src, const std::string& dst) {
  struct stat top {};
  // lstat does not follow a link, so a link at src is reported as not found, like a missing
  // folder.
  if (::lstat(src.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return NotFoundDraft();
  auto root = platform::OpenAt2(AT_FDCWD, dst, O_RDONLY | O_DIRECTORY, 0, 0);
  if (!root) return root.error();
  return plugins::WalkDraftFolder(
      src, "", [&](const std::string& rel, const struct stat& st) -> base::Error {
        if (S_ISDIR(st.st_mode)) return MakeFoldersBeneath(root->get(), rel);
        if (!S_ISREG(st.st_mode)) return Fail(rel + " 不是普通文件或文件夹");
        auto bytes = ReadPlainFile(src + "/" + rel);
        if (!bytes) return bytes.error();
        if (base::Error err = MakeFoldersBeneath(root->get(), ParentOf(rel))) return err;
        auto out = CreateBeneath(root->get(), rel, (st.st_mode & 0111) ? 0755 : 0644);
        if (!out) return out.error();
        if (base::Error err =
                platform::WriteFull(out->get(), bytes->data(), bytes->size(), dst + "/" + rel))
          return err;
        return out->Close();
      });
}

std::string_view DraftListProgram() { return GuestFile("list_submissions.py"); }
std::string_view DraftFetchScript() { return GuestFile("fetch_submission.sh"); }
std::string_view DraftDiscardScript() { return GuestFile("discard_submission.sh"); }

// ---- Operations -------------------------------------------------------------

PluginDrafts::PluginDrafts(PluginDraftsEnv env) : env_(std::move(env)) {}

std::string PluginDrafts::ReviewDir() const {
  return env_.config_dir + "/" + std::string(kDraftReviewDir);
}

std::string PluginDrafts::SnapshotDir(std::string_view name) const {
  return ReviewDir() + "/" + std::string(name);
}

// With sh -c, the argument after the script becomes $0, so the submissions folder arrives as $1
// and the name as $2. The name is passed as an argument of its own and is not pasted into the
// script text, so the shell does not parse it as code.
base::Result<GuestCommandResult> PluginDrafts::RunScript(const base::Context& ctx,
                                                         std::string_view script,
                                                         std::string_view name,
                                                         std::chrono::milliseconds limit,
                                                         size_t out_limit) {
  if (!env_.guest) return base::Fail(base::Error::New("environment is not running"));
  GuestCommand cmd;
  cmd.argv = {
      "sh", "-c", std::string(script), "sh", std::string(kDraftSubmissionsDir), std::string(name)};
  cmd.limit = limit;
  cmd.out_limit = out_limit;
  return env_.guest->Run(ctx, cmd);
}

// Three outcomes: ready false with no error when the environment is not up, ready true with err
// set when the listing failed, and ready true with the drafts otherwise.
DraftListing PluginDrafts::ListSubmittedDrafts(const base::Context& ctx) {
  DraftListing out;
  if (!Ready()) return out;
  out.ready = true;
  if (!env_.guest) {
    out.err = base::Error::New("environment is not running");
    return out;
  }
  GuestCommand cmd;
  // -I runs Python in isolated mode, without the user's site folder or PYTHON* variables. The
  // folder reaches the program as sys.argv[1].
  cmd.argv = {"python3", "-I", "-c", std::string(DraftListProgram()),
              std::string(kDraftSubmissionsDir)};
  cmd.limit = 15s;
  cmd.out_limit = kListOutputLimit;
  auto ran = env_.guest->Run(ctx, cmd);
  if (!ran) {
    out.err = base::Is(ran.error(), ErrGuestOutputTooLarge())
                  ? base::Error::New("待审核草稿元数据过大")
                  : ran.error();
    return out;
  }
  if (ran->exit_code != 0) {
    std::string why = std::string(base::TrimSpace(ran->err));
    out.err = base::Error::New("the draft listing exited with status " +
                               std::to_string(ran->exit_code) + (why.empty() ? "" : ": " + why));
    return out;
  }
  // Decoded into a local list first, so a failed decode leaves out.drafts empty instead of half
  // filled.
  std::vector<DraftSubmission> list;
  if (base::Error err = json::DecodeLenient(ran->out, list)) {
    out.err = err;
    return out;
  }
  out.drafts = std::move(list);
  return out;
}

base::Error PluginDrafts::FetchSubmittedDraftToDir(const base::Context& ctx, std::string_view name,
                                                   const std::string& dir) {
  if (!plugins::ValidPluginName(name)) return Fail("插件名称无效");
  auto ran = RunScript(ctx, DraftFetchScript(), name, 60s, kTarStreamLimit);
  if (!ran) {
    if (base::Is(ran.error(), ErrGuestOutputTooLarge())) return Fail("草稿体积超过上限");
    // Shows the not-found text while keeping the real failure attached as its cause.
    return base::WithCause(NotFoundDraft().message(), ran.error());
  }
  if (ran->exit_code != 0) return NotFoundDraft();
  return ExtractPlainTar(ran->out, dir);
}

// Holds the review lock throughout, including the guest command with its limit of 60 seconds, so
// previews and digest checks wait meanwhile. The old snapshot is deleted before fetching: if a
// later step fails, the draft has no snapshot and must be fetched again.
base::Result<DraftSnapshot> PluginDrafts::SnapshotDraft(const base::Context& ctx,
                                                        std::string_view name) {
  if (!plugins::ValidPluginName(name)) return base::Fail("插件名称无效");
  std::lock_guard lock(DraftReviewLock());
  // 1-2.
  std::error_code ec;
  // The error code is not looked at, because the mkdir below fails and reports the reason if the
  // configuration directory is unusable.
  std::filesystem::create_directories(env_.config_dir, ec);
  if (::mkdir(ReviewDir().c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::PathErr("mkdir", ReviewDir(), errno));
  }
  const std::string snapshot = SnapshotDir(name);
  RemoveTree(snapshot);
  // 3.
  auto random = platform::RandomHex(8);
  if (!random) return base::Fail(random.error());
  // A sibling of the final folder, so the rename stays within one directory and the finished
  // snapshot appears in one step.
  const std::string temp = ReviewDir() + "/.fetching-" + *random;
  if (::mkdir(temp.c_str(), 0700) != 0) return base::Fail(base::PathErr("mkdir", temp, errno));
  // Covers each early return below. After a successful rename the temporary path is gone and the
  // removal finds nothing.
  base::ScopeExit clean([&temp] { RemoveTree(temp); });
  // 4-7.
  if (base::Error err = FetchSubmittedDraftToDir(ctx, name, temp)) return base::Fail(err);
  auto checked = plugins::ValidateDraftDir(temp, name, "");
  if (!checked) return base::Fail(checked.error());
  // Hashed before the rename; records hold paths relative to the folder, so the digest stays valid
  // under the final name.
  auto tree = ReadDraftTree(temp);
  if (!tree) return base::Fail(tree.error());
  if (::rename(temp.c_str(), snapshot.c_str()) != 0)
    return base::Fail(base::PathErr("rename", temp, errno));
  DraftSnapshot out;
  out.manifest = std::move(checked->manifest);
  out.files = std::move(tree->files);
  out.digest = std::move(tree->digest);
  return out;
}

// Hashes the whole snapshot again on each call. A missing folder, a read failure and a different
// digest all give the same message, since the remedy is the same: review the draft again.
base::Result<std::string> PluginDrafts::ReviewedDraftDir(std::string_view name,
                                                         std::string_view digest) {
  if (!plugins::ValidPluginName(name)) return base::Fail("插件名称无效");
  if (digest.empty()) return base::Fail("请先在待审核草稿中查看这个插件，再安装");
  std::lock_guard lock(DraftReviewLock());
  const std::string snapshot = SnapshotDir(name);
  struct stat st {};
  auto tree = ::lstat(snapshot.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                  ? ReadDraftTree(snapshot)
                  : base::Result<DraftTree>(base::Fail(base::ErrNotExist()));
  if (!tree || tree->digest != digest)
    return base::Fail("草稿在审核后发生了变化，请刷新待审核草稿并重新查看");
  return snapshot;
}

base::Result<std::string> PluginDrafts::ReadReviewedDraftFile(std::string_view name,
                                                              std::string_view path) {
  if (!plugins::ValidPluginName(name) || !ValidDraftRelPath(path))
    return base::Fail("无效的草稿或文件路径");
  std::lock_guard lock(DraftReviewLock());
  const std::string file = SnapshotDir(name) + "/" + std::string(path);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail(base::ErrNotExist());
  // The limit is inclusive: 262144 bytes pass and 262145 do not. Checking here avoids loading a
  // large file, and the check after the read covers a size that changed in between.
  if (st.st_size > kPreviewLimit) return base::Fail("文件超过 256 KB 预览限制");
  auto bytes = ReadPlainFile(file);
  if (!bytes) return base::Fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > kPreviewLimit)
    return base::Fail("文件超过 256 KB 预览限制");
  return bytes;
}

base::Error PluginDrafts::DiscardSubmittedDraft(const base::Context& ctx, std::string_view name) {
  if (!plugins::ValidPluginName(name)) return Fail("插件名称无效");
  RemoveTree(SnapshotDir(name));
  auto ran = RunScript(ctx, DraftDiscardScript(), name, 15s, size_t{64} << 10);
  if (!ran) return ran.error();
  // A guest failure is returned after removal of the host's snapshot was attempted, so an error
  // here does not mean that the snapshot is still present.
  if (ran->exit_code != 0) {
    return base::Error::New("the draft discard exited with status " +
                            std::to_string(ran->exit_code));
  }
  return {};
}

ExistingPlugin PluginDrafts::ExistingPluginSource(std::string_view name) const {
  ExistingPlugin out;
  // Answered without looking at the disk, so this name is reported as present even when no such
  // folder exists.
  if (name == "commands") {
    out.present = true;
    out.source = "builtin";
    out.is_protected = true;
    return out;
  }
  const std::string dir = env_.config_dir + "/plugins/" + std::string(name);
  struct stat st {};
  // Whatever sits at the path counts as present, even a plain file or a dangling link, because
  // lstat looks at the entry itself.
  if (::lstat(dir.c_str(), &st) != 0) return out;
  out.present = true;
  // A manifest that cannot be loaded leaves the version empty; the plugin still counts as present.
  if (auto m = plugins::LoadManifest(dir)) out.version = m->version;
  // Decided by name alone: a folder named like a default plugin is reported as "default" whatever
  // it contains.
  out.source = plugins::DefaultPluginByName(name) ? "default" : "installed";
  return out;
}

}  // namespace tolv::tools::hosttools
