// The five local file tools of the commands plugin. Paths go through the
// plugin's resolution (links followed, protected folders refused) before the
// user is asked; writes go through a temporary file in the same folder and
// a rename, so that a failed write leaves the old content as it was; the
// listing and search walks open every folder relative to its parent and
// never follow a link.
#include <fcntl.h>
#include <fnmatch.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/command.h"
#include "internal/tools/hosttools/file_tools.h"
#include "internal/tools/hosttools/tool_args.h"
#include "internal/tools/hosttools/wording.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/rooted_dir.h"

namespace tolv::tools::hosttools {

namespace {

constexpr const char* kSystemName = "Linux";
// Used when max_bytes is absent, zero or negative; larger requests are cut to kReadMax. The tool
// description states both numbers as text, so they have to be changed together.
constexpr int64_t kReadDefault = 65536;
constexpr int64_t kReadMax = 262144;
// 1048576 bytes. A longer line makes the whole read fail, even when it lies outside the requested
// range, because the file is scanned to its end.
constexpr size_t kReadLineMax = size_t{1} << 20;
// 524288 bytes. A longer line ends the search of that one file; the matches before it are kept and
// the walk goes on.
constexpr size_t kSearchLineMax = size_t{512} << 10;
constexpr size_t kWriteMax = 4194304;
constexpr int64_t kSearchFileMax = int64_t{2} << 20;
constexpr size_t kMatchTextMax = 300;

const char* const kPathDescription =
    "path to the file on this computer (absolute path, ~ for home, or relative to the active directory)";

// Fills in the first "%s" by plain replacement and not through printf, so another percent sign in
// a description needs no escaping.
std::string Described(const char* format) {
  std::string s = format;
  size_t at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, kSystemName);
  return s;
}

// An owned descriptor.
struct Fd {
  // -1 means that nothing is owned. A move leaves -1 behind, so the descriptor is closed once;
  // move assignment is deleted because it would have to close the old one first.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The limit is a stopping point and not a cut: it is tested after a piece is added, so the result
// can exceed it by up to 65536 bytes. A read interrupted by a signal is tried again.
base::Result<std::string> ReadFd(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return out;
  }
}

// Calls f(number, line) for each line of the file from its current offset,
// until f returns false: "\n" ends a line, a "\r" before it is dropped, a
// last line without "\n" counts. The file is read in pieces, so that a large
// one is never held whole. A read error is returned; false when a line is
// longer than max (the lines before it were given).
template <class F>
base::Result<bool> ForEachFdLine(int fd, size_t max, F&& f) {
  // Holds the bytes after the last complete line. With "ab\ncd" read so far, "ab" is given out,
  // from becomes 3, and "cd" waits here for the next piece.
  std::string pending;
  char buf[65536];
  int64_t number = 0;
  bool going = true;
  auto emit = [&](std::string_view line, bool ended) {
    // The "\r" goes only when a "\n" followed it; in a last line without "\n" it stays part of the
    // text.
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    number++;
    going = f(number, line);
  };
  while (going) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errno(errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; going && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      // The length includes a "\r" that would be dropped later. Stopping here returns false, while
      // a stop asked for by f returns true, so callers can tell the two apart.
      if (nl - from > max) return false;
      emit(std::string_view(pending).substr(from, nl - from), true);
    }
    pending.erase(0, from);
    // An unfinished line is measured too, or a file without line ends would be gathered whole in
    // memory.
    if (pending.size() > max) return false;
  }
  if (going && !pending.empty()) emit(pending, false);
  return true;
}

// Without a callback the request goes ahead. The file tools call this after resolving the path and
// before reading content or changing anything, so the user sees the resolved path.
base::Error Approve(const Command& c, const base::Context& ctx, FileRequest req) {
  if (!c.approve_file) return {};
  return c.approve_file(ctx, req);
}

std::string ModifiedText(const struct stat& st) {
  // Fractions of a second are dropped, so two changes within one second give the same text. The
  // edit check compares the nanoseconds itself and does not use this.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return base::FormatRFC3339NanoLocal(t);
}

// Writes the content to a new file in the path's folder, with the mode, and
// renames it over the path. check, when set, runs just before the rename
// and can refuse it. The old file stays as it was on any failure.
base::Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                        const std::function<base::Error()>& check = nullptr) {
  // The path must contain a slash. For "/d/x" the temporary name is "/d/.x.tmp-" and six filled-in
  // characters; for "/x" the folder comes out empty and is put back as "/".
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  std::string name = path.substr(path.rfind('/') + 1);
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + name + ".tmp-XXXXXX";
  // Creates the file under an unused name and writes that name back into tmpl, which the later
  // unlink and rename depend on. Being in the target's folder keeps the rename within one file
  // system in the normal case.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  Fd owned(fd);
  // Callers build the error, and so read errno, before this runs; the unlink in here therefore
  // cannot overwrite the reason.
  auto fail = [&](base::Error err) {
    ::unlink(tmpl.c_str());
    return err;
  };
  size_t done = 0;
  // A write may take fewer bytes than asked, so it goes on from what was done.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::PathErr("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  // mkostemp makes the file readable by its owner alone, so the mode has to be set. Callers pass
  // st_mode as it came from stat, and the mask takes off the bits for the file type.
  if (::fchmod(fd, mode & 07777) != 0) return fail(base::PathErr("chmod", path, errno));
  // The content is flushed before the rename, so that the name does not come to point at data that
  // has not been written out.
  if (::fsync(fd) != 0) return fail(base::PathErr("sync", path, errno));
  // Runs as late as possible to keep the gap before the rename short. A refusal takes the
  // temporary file away as well.
  if (check) {
    if (auto err = check()) return fail(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(base::PathErr("rename", path, errno));
  return {};
}

// Makes the missing folders from the top down. For "/a/b/c.txt" it tries "/a" and then "/a/b". An
// existing name is accepted whatever it is; if it is not a folder, a later step reports it.
base::Error MakeParents(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) return {};
  std::string current;
  size_t at = 0;
  while (at < dir.size()) {
    size_t next = dir.find('/', at + 1);
    if (next == std::string::npos) next = dir.size();
    current = dir.substr(0, next);
    at = next;
    if (current.empty()) continue;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return base::PathErr("mkdir", current, errno);
  }
  return {};
}

// The resolved protected folders, for the walks.
std::vector<std::string> ProtectedRoots(const Command& c) {
  std::vector<std::string> roots;
  if (!c.protected_dirs) return roots;
  for (const auto& d : c.protected_dirs()) {
    if (base::TrimSpace(d).empty()) continue;
    auto r = paths::Resolve(d);
    // A folder that cannot be resolved is kept in its cleaned form, so that a failed resolution
    // does not drop it from the comparison.
    roots.push_back(r ? *r : paths::Clean(d));
  }
  return roots;
}

bool UnderAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (paths::In(path, r).second) return true;
  }
  return false;
}

std::string ChildPath(const std::string& dir, const std::string& name) {
  // Keeps the root from giving a double slash: "/" and "etc" make "/etc".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

int OpenDirAt(int parent, const std::string& name) {
  // Refuses a link in the last place, so a folder swapped for a link after it was examined fails
  // to open and is passed over. The name is a single entry of the parent, so no other part of a
  // path is followed.
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Filled by position in ListLocalDir, so the order of the first five fields matters. The protected
// roots are a reference and must outlive the walk.
struct ListWalk {
  const std::vector<std::string>& protected_roots;
  std::string pattern;
  bool include_hidden = false;
  size_t limit = 200;
  int depth = 1;
  mcp::Value entries = mcp::Value::array();
  bool truncated = false;

  // False when the walk stopped at the limit.
  bool Walk(int dirfd, const std::string& dir, int level) {
    auto names = platform::ListNamesAt(dirfd);
    // A folder that cannot be listed counts as empty and does not end the walk; ListLocalDir tests
    // the top folder itself beforehand.
    if (!names) return true;
    for (const auto& name : *names) {
      std::string full = ChildPath(dir, name);
      // Comes before the pattern and the descent, so a protected folder is neither listed nor
      // entered.
      if (UnderAny(full, protected_roots)) continue;
      // Level 1 is the requested folder, whose dotted names are shown regardless; the rule for
      // .git and node_modules below starts at level 2 as well.
      if (level >= 2 && !include_hidden && name.starts_with(".")) continue;
      struct stat st {};
      // Examines a link itself and not its target, so a link to a folder has is_dir false and is
      // not entered.
      bool have = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      bool is_dir = have && S_ISDIR(st.st_mode);
      if (level >= 2 && is_dir && (name == ".git" || name == "node_modules")) continue;
      // The pattern decides what is listed, not what is entered: with "*.go" a folder "src" is
      // left out but its files are still looked at. The flag makes a backslash an ordinary
      // character, which agrees with CheckGlob.
      if (pattern.empty() || ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0) {
        // Tested when one more entry is due, so truncated is exact. With a limit of 2, two files
        // leave it false and a third sets it.
        if (entries.size() >= limit) {
          truncated = true;
          return false;
        }
        mcp::Value e = {{"path", full}, {"name", name}};
        if (is_dir) e["is_dir"] = true;
        // An empty file gets no size, so an absent size_bytes can mean zero as well as a folder or
        // an entry that could not be examined.
        if (have && !is_dir && st.st_size != 0) e["size_bytes"] = static_cast<int64_t>(st.st_size);
        if (have) e["modified"] = ModifiedText(st);
        entries.push_back(std::move(e));
      }
      if (is_dir && level < depth) {
        Fd sub(OpenDirAt(dirfd, name));
        // False goes up through the levels and ends the whole walk; a subfolder that does not open
        // is merely skipped.
        if (sub.fd >= 0 && !Walk(sub.fd, full, level + 1)) return false;
      }
    }
    return true;
  }
};

struct SearchWalk {
  const base::Context& ctx;
  const std::vector<std::string>& protected_roots;
  std::string glob;
  std::string query;  // lower-cased unless case-sensitive
  const RE2* regex = nullptr;
  bool case_sensitive = false;
  size_t limit = 100;
  int depth = 8;
  mcp::Value matches = mcp::Value::array();
  bool truncated = false;
  // Set together with truncated. It ends the walk without an error, so the callers further up have
  // to test it after each return.
  bool stopped = false;  // by the limit

  base::Error Walk(int dirfd, const std::string& dir, int level) {
    // Looked at once for each folder, so a cancelled call ends at the next folder and not in the
    // middle of a file.
    if (ctx.done()) return ctx.err();
    auto names = platform::ListNamesAt(dirfd);
    if (!names) return {};
    for (const auto& name : *names) {
      std::string full = ChildPath(dir, name);
      if (UnderAny(full, protected_roots)) continue;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A name that cannot be examined may still be reported by a search on names alone, but its
        // content cannot be searched.
        if (!query.empty()) continue;
      } else if (S_ISLNK(st.st_mode)) {
        continue;
      } else if (S_ISDIR(st.st_mode)) {
        // Folders are entered but are not matches themselves, since this branch ends before the
        // glob is applied. The glob does not hold back the descent either.
        if (name == ".git" || name == "node_modules") continue;
        if (level < depth) {
          Fd sub(OpenDirAt(dirfd, name));
          if (sub.fd >= 0) {
            if (auto err = Walk(sub.fd, full, level + 1)) return err;
            if (stopped) return {};
          }
        }
        continue;
      }
      if (!glob.empty() && ::fnmatch(glob.c_str(), name.c_str(), FNM_NOESCAPE) != 0) continue;
      // Without a query the name alone decides and the match holds just a path, with no line or
      // text.
      if (query.empty()) {
        if (matches.size() >= limit) {
          truncated = stopped = true;
          return {};
        }
        matches.push_back(mcp::Value{{"path", full}});
        continue;
      }
      // Testing for a regular file before opening keeps the walk from waiting on a pipe. Empty
      // files have nothing to match, and a file of exactly 2097152 bytes is still searched.
      if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kSearchFileMax) continue;
      Fd file(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file.fd < 0) continue;
      char head[8192];
      // Reads at a fixed position and leaves the file offset at 0, so the line scan that follows
      // still starts with the first line.
      ssize_t got = ::pread(file.fd, head, sizeof head, 0);
      if (got < 0 || LooksBinary(std::string_view(head, static_cast<size_t>(got)))) continue;
      (void)ForEachFdLine(file.fd, kSearchLineMax, [&](int64_t number, std::string_view line) {
        bool hit = regex != nullptr ? RE2::PartialMatch(line, *regex)
                                    : (case_sensitive ? line : std::string_view(LowerText(line))).find(query) !=
                                          std::string_view::npos;
        if (!hit) return true;
        if (matches.size() >= limit) {
          truncated = stopped = true;
          return false;
        }
        std::string text(line);
        // A line of 1000 bytes comes back as its first 300 and three dots. The match may lie in
        // the part that was cut off.
        if (text.size() > kMatchTextMax) text = text.substr(0, kMatchTextMax) + "...";
        matches.push_back(mcp::Value{{"path", full}, {"line", number}, {"text", text}});
        return true;
      });
      if (stopped) return {};
    }
    return {};
  }
};

}  // namespace

bool LooksBinary(std::string_view bytes) {
  // A zero byte among the first 8192 marks a file as binary; one further on is not noticed, and
  // empty content counts as text.
  return bytes.substr(0, std::min<size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos;
}

base::Error CheckGlob(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] != '[') continue;
    size_t j = i + 1;
    // A "^" or "!" after the bracket, and a "]" right after that, belong to the set and do not
    // close it. So "[]a]" passes, closed by its last character, while "[]" is refused for want of
    // a closing bracket.
    if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) j++;
    if (j < pattern.size() && pattern[j] == ']') j++;
    size_t close = pattern.find(']', j);
    if (close == std::string::npos)
      return base::WithCause("invalid glob pattern " + base::Quote(pattern) + ": syntax error in pattern",
                             base::Error::New("syntax error in pattern"));
    i = close;
  }
  return {};
}

base::Result<mcp::Value> Command::ReadLocalFile(const base::Context& ctx, const mcp::Value& a) const {
  auto resolved = ResolveFilePath(true, args::String(a, "path"), false);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& path = resolved->path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  // Found out before the question, so the user is not asked about a read that cannot succeed.
  if (S_ISDIR(st.st_mode)) return base::Fail("path is a directory; use list_local_dir: " + path);
  int64_t start_line = args::Int(a, "start_line");
  int64_t end_line = args::Int(a, "end_line");
  int64_t start = start_line < 2 ? 1 : start_line;
  std::string summary = path;
  if (start_line > 0 || end_line > 0)
    summary = path + " (lines " + std::to_string(start) + ".." + std::to_string(end_line) + ")";
  if (auto err = Approve(*this, ctx, {"read_local_file", path, resolved->project, summary, 0, false}))
    return base::Fail(err);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return base::Fail(base::PathErr("open", path, errno));
  char head[8192];
  // As in the search, the offset stays at 0 for the line scan below.
  ssize_t n = ::pread(file.fd, head, sizeof head, 0);
  if (n < 0) return base::Fail(base::PathErr("read", path, errno));
  if (LooksBinary(std::string_view(head, static_cast<size_t>(n))))
    return base::Fail("file appears to be binary (" + std::to_string(st.st_size) + " bytes): " + path);
  if (end_line > 0 && end_line < start)
    return base::Fail("end_line (" + std::to_string(end_line) + ") is before start_line (" + std::to_string(start) +
                      ")");
  int64_t budget = args::Int(a, "max_bytes");
  budget = budget > 0 ? std::min(budget, kReadMax) : kReadDefault;
  std::string out;
  bool added = false, truncated = false, full = false;
  int64_t total = 0, last = 0;
  // Goes on to the end of the file even after the range or the budget is used up, because
  // total_lines needs the full count.
  auto ok = ForEachFdLine(file.fd, kReadLineMax, [&](int64_t number, std::string_view line) {
    total = number;
    bool selected = number >= start && (end_line <= 0 || number <= end_line);
    if (!selected) return true;
    if (full) {
      truncated = true;
      return true;
    }
    // Counts the "\n" that joins this line to the one before it, so the budget holds for the
    // content as returned.
    size_t grow = line.size() + (added ? 1 : 0);
    if (out.size() + grow > static_cast<size_t>(budget)) {
      truncated = true;
      // Once a line does not fit, later ones are left out even if they would. With a budget of 5
      // and the lines "abc", "de", "f", the result is "abc": adding "f" would leave a gap. Lines
      // are not cut, so a first line over the budget gives empty content with truncated set.
      full = true;
      return true;
    }
    if (added) out += '\n';
    out += line;
    added = true;
    last = number;
    return true;
  });
  if (!ok) return base::Fail(base::PathErr("read", path, ok.error()));
  if (!*ok) return base::Fail("reading " + path + ": line too long");
  mcp::Value v = {{"path", path},
                  {"content", out},
                  {"start_line", !added && total < start ? total : start},
                  {"end_line", last},
                  {"total_lines", total},
                  {"size_bytes", static_cast<int64_t>(st.st_size)}};
  if (truncated) v["truncated"] = true;
  return v;
}

base::Result<mcp::Value> Command::WriteLocalFile(const base::Context& ctx, const mcp::Value& a) const {
  std::string content = args::String(a, "content");
  // The size is tested first, before the path is resolved or the user is asked.
  if (content.size() > kWriteMax) return base::Fail("content exceeds " + std::to_string(kWriteMax) + " byte limit");
  auto resolved = ResolveFilePath(false, args::String(a, "path"), false);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& path = resolved->path;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return base::Fail("path is a directory: " + path);
  // An overwrite keeps the permissions of the old file, since the rename puts a new file in its
  // place.
  mode_t mode = exists ? st.st_mode : 0644;
  bool append = args::Bool(a, "append");
  // An append is called that even when the file is still missing; the result then has created set.
  std::string action = append ? "append" : (exists ? "write" : "create");
  std::string summary = action + " " + path + " (" + std::to_string(content.size()) + " bytes)";
  if (auto err = Approve(*this, ctx, {"write_local_file", path, resolved->project, summary,
                                      static_cast<int64_t>(content.size()), true}))
    return base::Fail(err);
  // Comes after the approval, so a refused write leaves no new folders behind.
  if (auto err = MakeParents(path)) return base::Fail(err);
  int64_t written = static_cast<int64_t>(content.size());
  if (!append) {
    if (auto err = ReplaceFile(path, content, mode)) return base::Fail(err);
  } else {
    // An append goes straight into the file and not through ReplaceFile, so bytes already written
    // stay when a later write fails.
    Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (file.fd < 0) return base::Fail(base::PathErr("open", path, errno));
    written = 0;
    while (written < static_cast<int64_t>(content.size())) {
      ssize_t n = ::write(file.fd, content.data() + written, content.size() - static_cast<size_t>(written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathErr("write", path, errno));
      }
      written += n;
    }
    // Closed by hand because the destructor drops the result of close, which can report a failed
    // write. Taking the descriptor out first keeps it from being closed twice.
    int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return base::Fail(base::PathErr("close", path, errno));
  }
  mcp::Value v = {{"path", path}, {"bytes_written", written}};
  if (!exists) v["created"] = true;
  return v;
}

base::Result<mcp::Value> Command::EditLocalFile(const base::Context& ctx, const mcp::Value& a) const {
  std::string old_text = args::String(a, "old_text");
  std::string new_text = args::String(a, "new_text");
  // An empty text would match everywhere, and the counting loop below would not move forward.
  if (old_text.empty()) return base::Fail("old_text is empty");
  auto resolved = ResolveFilePath(true, args::String(a, "path"), false);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& path = resolved->path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail("path is a directory: " + path);
  if (st.st_size > static_cast<off_t>(kWriteMax))
    return base::Fail("file exceeds " + std::to_string(kWriteMax) + " byte edit limit");
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return base::Fail(base::PathErr("open", path, errno));
  auto content = ReadFd(file.fd, kWriteMax);
  if (!content) return base::Fail(base::PathErr("read", path, content.error()));
  if (LooksBinary(*content)) return base::Fail("file appears to be binary: " + path);
  int64_t count = 0;
  // Counts without overlap, because each search starts after the last match: "aa" is found twice
  // in "aaaa" and once in "aaa".
  for (size_t at = content->find(old_text); at != std::string::npos; at = content->find(old_text, at + old_text.size()))
    count++;
  if (count == 0) return base::Fail("old_text was not found in file");
  bool all = args::Bool(a, "replace_all");
  // Refused before the question, so the user is not asked to approve an edit whose place is
  // unclear.
  if (count > 1 && !all)
    return base::Fail("old_text matched " + std::to_string(count) +
                      " times; provide more surrounding context or set replace_all to true");
  int64_t replacements = all ? count : 1;
  std::string summary = "edit " + path + " (" + std::to_string(replacements) + " replacement(s), " +
                        std::to_string(old_text.size()) + " -> " + std::to_string(new_text.size()) + " bytes)";
  if (auto err = Approve(*this, ctx, {"edit_local_file", path, resolved->project, summary,
                                      static_cast<int64_t>(new_text.size()), true}))
    return base::Fail(err);
  std::string edited;
  size_t from = 0;
  // The search steps just as the count did, so it finds a match in each round. With "a-b-c", "-"
  // to "+" and 2 replacements, it adds "a+" and then "b+", and the rest "c" follows after the
  // loop.
  for (int64_t i = 0; i < replacements; i++) {
    size_t at = content->find(old_text, from);
    edited.append(*content, from, at - from);
    edited += new_text;
    from = at + old_text.size();
  }
  edited.append(*content, from);
  // The file as it was read; another writer since then refuses the edit.
  struct stat before {};
  // Taken from the open descriptor, so it describes the file that was read even if the path has
  // come to name another one.
  if (::fstat(file.fd, &before) != 0) return base::Fail(base::PathErr("stat", path, errno));
  auto unchanged = [&]() -> base::Error {
    struct stat now {};
    // The comparison with before catches a file swapped in under the same path, through its inode.
    // The one with st catches a change between the first stat and the fstat, including one made
    // while the user was being asked.
    if (::stat(path.c_str(), &now) != 0 || now.st_size != before.st_size || now.st_ino != before.st_ino ||
        now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
      return base::Error::New("file changed while editing; read it again");
    return {};
  };
  if (auto err = ReplaceFile(path, edited, st.st_mode, unchanged)) return base::Fail(err);
  return mcp::Value{{"path", path}, {"replacements", replacements}};
}

base::Result<mcp::Value> Command::ListLocalDir(const base::Context& ctx, const mcp::Value& a) const {
  auto resolved = ResolveFilePath(true, args::String(a, "path"), true);
  if (!resolved) return base::Fail(resolved.error());
  std::string pattern = args::String(a, "pattern");
  if (!pattern.empty()) {
    // A broken pattern is reported before the question and not as an empty listing.
    if (auto err = CheckGlob(pattern)) return base::Fail(err);
  }
  const std::string& path = resolved->path;
  std::string summary = pattern.empty() ? path : path + " (" + pattern + ")";
  if (auto err = Approve(*this, ctx, {"list_local_dir", path, resolved->project, summary, 0, false}))
    return base::Fail(err);
  int64_t limit = args::Int(a, "limit");
  limit = limit > 0 ? std::min<int64_t>(limit, 1000) : 200;
  int64_t depth = args::Int(a, "max_depth");
  depth = depth > 0 ? std::min<int64_t>(depth, 5) : 1;
  auto roots = ProtectedRoots(*this);
  Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return base::Fail(base::PathErr("open", path, errno));
  // Listed once here just for the error, since the walk takes an unreadable folder for an empty
  // one. The walk then lists the same descriptor again.
  if (auto names = platform::ListNamesAt(root.fd); !names) return base::Fail(base::PathErr("readdirent", path, names.error()));
  ListWalk walk{roots, pattern, args::Bool(a, "include_hidden"), static_cast<size_t>(limit), static_cast<int>(depth)};
  // The return value is not needed, because truncated already tells whether the limit ended the
  // walk.
  walk.Walk(root.fd, path, 1);
  mcp::Value v = {{"path", path}, {"entries", std::move(walk.entries)}};
  if (walk.truncated) v["truncated"] = true;
  return v;
}

base::Result<mcp::Value> Command::SearchLocalFiles(const base::Context& ctx, const mcp::Value& a) const {
  std::string query = args::String(a, "query");
  std::string glob = args::String(a, "glob");
  // One of the two must be more than blanks. A blank query beside a real glob is not dropped,
  // though: it is searched for as it stands.
  if (base::TrimSpace(query).empty() && base::TrimSpace(glob).empty()) return base::Fail("specify query or glob");
  if (!glob.empty()) {
    if (auto err = CheckGlob(glob)) return base::Fail(err);
  }
  bool case_sensitive = args::Bool(a, "case_sensitive");
  std::unique_ptr<RE2> regex;
  if (!query.empty() && args::Bool(a, "regex")) {
    RE2::Options o;
    // The pattern comes from the caller and its error goes back in the result, so RE2 need not log
    // it as well.
    o.set_log_errors(false);
    regex = std::make_unique<RE2>((case_sensitive ? "" : "(?i)") + query, o);
    if (!regex->ok()) return base::Fail("invalid regex " + base::Quote(query) + ": " + regex->error());
  }
  auto resolved = ResolveFilePath(true, args::String(a, "dir"), true);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& path = resolved->path;
  std::string summary = path;
  if (!query.empty()) summary += " query=" + query;
  if (!glob.empty()) summary += " glob=" + glob;
  if (auto err = Approve(*this, ctx, {"search_local_files", path, resolved->project, summary, 0, false}))
    return base::Fail(err);
  int64_t limit = args::Int(a, "limit");
  limit = limit > 0 ? std::min<int64_t>(limit, 500) : 100;
  int64_t depth = args::Int(a, "max_depth");
  depth = depth > 0 ? std::min<int64_t>(depth, 20) : 8;
  auto roots = ProtectedRoots(*this);
  // A regex is not lowered, since that would change its meaning: "\S" would become "\s". The
  // "(?i)" in front of it ignores the case instead.
  SearchWalk walk{ctx, roots, glob, (case_sensitive || regex) ? query : LowerText(query), regex.get(),
                  case_sensitive, static_cast<size_t>(limit), static_cast<int>(depth)};
  Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened gives an empty list of matches and not an error, unlike in
  // ListLocalDir.
  if (root.fd >= 0) {
    if (auto err = walk.Walk(root.fd, path, 1)) return base::Fail(err);
  }
  mcp::Value v = {{"dir", path}, {"matches", std::move(walk.matches)}};
  if (walk.truncated) v["truncated"] = true;
  return v;
}

void Command::RegisterFileTools(mcp::Server& server) const {
  // The handlers share this copy, so they do not depend on the life of the object that registered
  // them. A field assigned on that object later is not seen by them.
  auto self = std::make_shared<const Command>(*this);
  using Handler = base::Result<mcp::Value> (Command::*)(const base::Context&, const mcp::Value&) const;
  auto add = [&](mcp::TypedTool tool, Handler h) {
    (void)server.AddTypedTool(tool, [self, h](const base::Context& ctx, const mcp::Value& a) {
      return ((*self).*h)(ctx, a);
    });
  };
  // The fields marked as required are those the handler puts into each result; truncated is not,
  // because it is left out when false. A change to a handler's result has to be made here too.
  add({"read_local_file", "",
       Described("Read a text file anywhere on the user's computer (%s) without needing a shared folder. Supports ~ "
                 "for the home directory and optional 1-based line ranges."),
       {{"path", "string", kPathDescription, true},
        {"start_line", "integer", "optional 1-based starting line number; defaults to 1"},
        {"end_line", "integer", "optional 1-based ending line number (inclusive)"},
        {"max_bytes", "integer", "maximum bytes of content to return; default 65536, at most 262144"}},
       {{"path", "string", "", true},
        {"content", "string", "", true},
        {"start_line", "integer", "", true},
        {"end_line", "integer", "", true},
        {"total_lines", "integer", "", true},
        {"size_bytes", "integer", "", true},
        {"truncated", "boolean", ""}}},
      &Command::ReadLocalFile);
  add({"write_local_file", "",
       Described("Create, overwrite, or append to a text file anywhere on the user's computer (%s). Automatically "
                 "creates parent directories and supports ~ for the home directory."),
       {{"path", "string", kPathDescription, true},
        {"content", "string", "text content to write to the file", true},
        {"append", "boolean", "append content to the end of the file instead of overwriting it"}},
       {{"path", "string", "", true}, {"bytes_written", "integer", "", true}, {"created", "boolean", ""}}},
      &Command::WriteLocalFile);
  add({"edit_local_file", "",
       Described("Replace exact text inside a file anywhere on the user's computer (%s). Supports ~ for the home "
                 "directory."),
       {{"path", "string", kPathDescription, true},
        {"old_text", "string", "exact text to find and replace", true},
        {"new_text", "string", "replacement text", true},
        {"replace_all", "boolean", "replace every occurrence instead of requiring a single unique match"}},
       {{"path", "string", "", true}, {"replacements", "integer", "", true}}},
      &Command::EditLocalFile);
  // The last three fields are optional because the walk leaves them out for plain files, empty
  // files and entries it could not examine.
  mcp::Value entry = mcp::ObjectSchema({{"path", "string", "", true},
                                        {"name", "string", "", true},
                                        {"is_dir", "boolean", ""},
                                        {"size_bytes", "integer", ""},
                                        {"modified", "string", ""}});
  add({"list_local_dir", "",
       Described("List files and subdirectories anywhere on the user's computer (%s). Supports ~ for the home "
                 "directory, optional recursion depth, and glob filtering."),
       {{"path", "string",
         "directory path on this computer (absolute path, ~ for home, or relative); defaults to the active "
         "project or home directory"},
        {"max_depth", "integer", "how many directory levels to descend; default 1, at most 5"},
        {"pattern", "string", "optional filename glob pattern (for example *.go or *.md)"},
        {"include_hidden", "boolean",
         "include hidden entries when descending deeper than depth 1 (top-level entries are always shown)"},
        {"limit", "integer", "maximum number of entries to return; default 200, at most 1000"}},
       {{"path", "string", "", true},
        {"entries", "array", "", true, "", "", entry},
        {"truncated", "boolean", ""}}},
      &Command::ListLocalDir);
  // Line and text are optional because a search by glob alone gives just the path.
  mcp::Value match = mcp::ObjectSchema(
      {{"path", "string", "", true}, {"line", "integer", ""}, {"text", "string", ""}});
  add({"search_local_files", "",
       Described("Search for files by filename glob or search text/regex inside files anywhere on the user's "
                 "computer (%s). Supports ~ for the home directory."),
       {{"dir", "string",
         "root directory on this computer to search (absolute path, ~ for home, or relative); defaults to the "
         "active project or home directory"},
        {"query", "string", "text or regular expression to search inside files"},
        {"regex", "boolean", "treat query as a regular expression instead of literal text"},
        {"case_sensitive", "boolean", "match letter case when searching text; default false"},
        {"glob", "string", "optional filename glob pattern (for example *.ts or README*)"},
        {"max_depth", "integer", "maximum directory depth to search; default 8, at most 20"},
        {"limit", "integer", "maximum number of matches to return; default 100, at most 500"}},
       {{"dir", "string", "", true},
        {"matches", "array", "", true, "", "", match},
        {"truncated", "boolean", ""}}},
      &Command::SearchLocalFiles);
}

}  // namespace tolv::tools::hosttools
