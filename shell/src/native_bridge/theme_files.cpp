/*
 * Moves themes and the recovery key between the workbench and files the user picks. Both exports
 * check their text first, then ask for a path, then give the bytes to ReplaceFileBeside, which
 * writes a temporary file and renames it over the target. Import asks first, then reads the file
 * under a size limit and requires UTF-8. A cancelled dialog is a normal result, empty text for
 * import and false for an export, while file errors become fixed texts for the user.
 */
#include "shell/src/native_bridge/theme_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "shell/src/app/private_files.h"
#include "shell/src/native_bridge/dialogs.h"
#include "shell/src/native_bridge/native_bridge.h"

namespace tolv::shell {

namespace {

const FileFilter kThemeFilter{"Tolv 主题 (*.json)", "*.json"};
const FileFilter kTextFilter{"文本文件 (*.txt)", "*.txt"};

// One write may take only part of the bytes: if 4 of 10 are written, the view shrinks to the other
// 6 and the loop goes on. On false, part of the data may already be in the file.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole of a regular file of at most kThemeFileLimit bytes.
base::Result<std::string> ReadThemeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO chosen by mistake must not hang the action; it is
  // refused below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(base::Error::New(kThemeUnreadableText));
  platform::UniqueFd file(fd);
  struct stat st {};
  // fstat asks about the open descriptor and not the path, so the file checked is the one read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::New(kThemeUnreadableText));
  }
  // Refuses a large file before reading any of it.
  if (static_cast<uint64_t>(st.st_size) > kThemeFileLimit) {
    return base::Fail(base::Error::New(kThemeTooLargeText));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(kThemeUnreadableText));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may have grown since its size was read.
    if (data.size() > kThemeFileLimit) return base::Fail(base::Error::New(kThemeTooLargeText));
  }
  return data;
}

}  // namespace

base::Error CheckThemeText(std::string_view text) {
  if (text.size() > kThemeFileLimit) return base::Error::New(kThemeTooLargeText);
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. The size
  // was checked first, which bounds the work of the parser.
  auto theme = nlohmann::json::parse(text, nullptr, false);
  if (theme.is_discarded() || !theme.is_object()) return base::Error::New(kThemeFormatText);
  auto format = theme.find("format");
  if (format == theme.end() || !format->is_string() || *format != "tolv-theme") {
    return base::Error::New(kThemeFormatText);
  }
  auto version = theme.find("version");
  // The version must be a JSON integer: 1 passes, while 1.0 and "1" are refused.
  if (version == theme.end() || !version->is_number_integer() || *version != 1) {
    return base::Error::New(kThemeFormatText);
  }
  return {};
}

// Only ASCII letters, digits, "-" and "_" pass, so "a+b" fails, and so does a key with a space or
// a line break inside.
base::Error CheckRecoveryKey(std::string_view key) {
  if (key.empty() || key.size() > kRecoveryKeyLimit)
    return base::Error::New(kRecoveryKeyFormatText);
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return base::Error::New(kRecoveryKeyFormatText);
  }
  return {};
}

base::Error ReplaceFileBeside(const std::string& target, std::string_view bytes, unsigned mode,
                              bool exact_mode) {
  const std::string dir = platform::DirOf(target);
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // Readers of the target see the old content or the new, not a half-written file.
  const std::string temp = dir + "/" + private_temp_name(platform::BaseOf(target));
  // O_EXCL makes this fail if the name already exists, so no other file is overwritten. The umask
  // still narrows the mode here: 0666 under umask 022 gives 0644.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return base::Error::New("cannot create " + temp);
  platform::UniqueFd file(fd);
  // With exact_mode, the mode is set before the first byte is written. The fsync comes before the
  // rename so that the new name does not point at data that has not reached the disk.
  bool ok = (!exact_mode || ::fchmod(fd, static_cast<mode_t>(mode)) == 0) && WriteAll(fd, bytes) &&
            ::fsync(fd) == 0;
  // Close stands first so that it runs even after an earlier failure; its own error also stops the
  // rename.
  ok = file.Close().ok() && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return base::Error::New("cannot replace " + target);
  }
  // Best effort: the new name survives a crash of the machine.
  (void)platform::SyncDir(dir);
  return {};
}

base::Result<nlohmann::ordered_json> ImportTheme(DialogPort& port, DialogOwner owner) {
  auto paths = PickFiles(port, owner, kImportThemeTitle, false, kThemeFilter);
  if (!paths) return base::Fail(paths.error());
  if (paths->empty()) return nlohmann::ordered_json("");
  auto data = ReadThemeFile(paths->front());
  if (!data) return base::Fail(data.error());
  if (!base::ValidUTF8(*data)) return base::Fail(base::Error::New(kThemeNotUtf8Text));
  // The theme format is not checked here; the caller gets text known only to be UTF-8 and within
  // the size limit.
  return nlohmann::ordered_json(std::move(*data));
}

base::Result<nlohmann::ordered_json> ExportTheme(DialogPort& port, DialogOwner owner,
                                                 const nlohmann::ordered_json& payload) {
  std::string text;
  if (payload.is_object()) {
    auto it = payload.find("text");
    // Read directly and not through PayloadText, which would trim it: the file gets the text
    // exactly as sent. A missing text stays empty and fails the check below before a dialog opens.
    if (it != payload.end() && it->is_string()) text = it->get<std::string>();
  }
  if (base::Error err = CheckThemeText(text)) return base::Fail(err);
  std::string name = SanitizeFileName(PayloadText(payload, "filename"), "tolv-theme.json");
  auto path = PickSavePath(port, owner, kExportThemeTitle, name, "json", kThemeFilter);
  if (!path) return base::Fail(path.error());
  if (!*path) return nlohmann::ordered_json(false);
  // An ordinary file, so the user's umask decides its final mode.
  if (ReplaceFileBeside(**path, text, 0666, false))
    return base::Fail(base::Error::New(kThemeWriteText));
  return nlohmann::ordered_json(true);
}

base::Result<nlohmann::ordered_json> SaveRecoveryKey(DialogPort& port, DialogOwner owner,
                                                     const nlohmann::ordered_json& payload) {
  std::string key = PayloadText(payload, "key");
  if (base::Error err = CheckRecoveryKey(key)) return base::Fail(err);
  auto path = PickSavePath(port, owner, kRecoveryKeyTitle, "账户恢复密钥.txt", "txt", kTextFilter);
  if (!path) return base::Fail(path.error());
  if (!*path) return nlohmann::ordered_json(false);
  // Added after the check, which would refuse a line break.
  key.push_back('\n');
  // 0600 set exactly: only the owner can read or write the file, whatever the umask.
  base::Error err = ReplaceFileBeside(**path, key, 0600, true);
  // The key leaves memory with the action; wipe this copy of it.
  std::fill(key.begin(), key.end(), '\0');
  if (err) return base::Fail(base::Error::New(kRecoveryKeyWriteText));
  return nlohmann::ordered_json(true);
}

}  // namespace tolv::shell
