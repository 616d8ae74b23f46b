/*
 * Builds the one-line listing text for a file and turns numeric ids into account names. RunLs
 * supplies the current time to RunLsAt, which takes it as a parameter so that the result can be
 * repeated. Ids travel as decimal text: RunLsAt passes them through the lookup, and OsIdLookup
 * parses them back and returns the same text when it finds no name.
 */
#include "internal/sharing/sftp/longname.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace tolv::sharing::sftp {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Pads s to width with spaces on the right (left-aligned) or left.
std::string Pad(std::string s, size_t width, bool left) {
  // Text that is already wide enough is returned whole, never cut, so a long value pushes the
  // later columns right.
  if (s.size() >= width) return s;
  std::string fill(width - s.size(), ' ');
  return left ? s + fill : fill + s;
}

}  // namespace

std::string RunLs(NameLookupFileLister* lookup, const FileInfo& fi) {
  return RunLsAt(lookup, fi, std::chrono::system_clock::now());
}

std::string RunLsAt(NameLookupFileLister* lookup, const FileInfo& fi,
                    std::chrono::system_clock::time_point now) {
  std::string perms = FileModeString(PosixMode(fi.mode));
  std::string uid = "0";
  std::string gid = "0";
  // System data wins over the entry's own ids. Those count only as a pair: with just one of them
  // set, both columns stay "0".
  if (fi.sys) {
    uid = std::to_string(fi.sys->uid);
    gid = std::to_string(fi.sys->gid);
  } else if (fi.uid && fi.gid) {
    uid = std::to_string(*fi.uid);
    gid = std::to_string(*fi.gid);
  }
  if (lookup != nullptr) {
    uid = lookup->LookupUserName(uid);
    gid = lookup->LookupGroupName(gid);
  }

  // The tick count is used as Unix seconds without conversion, so this depends on mtime counting
  // in seconds.
  time_t t = static_cast<time_t>(fi.mtime.time_since_epoch().count());
  struct tm tm_t {};
  localtime_r(&t, &tm_t);
  std::string date = std::string(kMonths[tm_t.tm_mon]) + " " + std::to_string(tm_t.tm_mday);

  // Six calendar months back; a day the target month lacks overflows into
  // the next month, as mktime normalises it.
  time_t now_t = std::chrono::system_clock::to_time_t(now);
  struct tm limit_tm {};
  localtime_r(&now_t, &limit_tm);
  // The month may go negative here; mktime carries it into the year, so March (2) becomes -4,
  // September of the year before.
  limit_tm.tm_mon -= 6;
  // -1 lets mktime work out daylight saving for the earlier date; keeping today's flag could move
  // the limit by an hour.
  limit_tm.tm_isdst = -1;
  time_t limit = mktime(&limit_tm);
  char tail[16];
  if (t < limit) {
    std::snprintf(tail, sizeof tail, "%d", tm_t.tm_year + 1900);
  } else {
    std::snprintf(tail, sizeof tail, "%02d:%02d", tm_t.tm_hour, tm_t.tm_min);
  }

  std::string out = perms;
  out += ' ';
  out += Pad("1", 4, false);
  out += ' ';
  out += Pad(uid, 8, true);
  out += ' ';
  out += Pad(gid, 8, true);
  out += ' ';
  out += Pad(std::to_string(fi.size), 8, false);
  out += ' ';
  out += date;
  out += ' ';
  out += Pad(tail, 5, false);
  out += ' ';
  out += fi.name;
  return out;
}

base::Result<std::shared_ptr<ListerAt>> OsIdLookup::Filelist(const Request&) {
  return base::Fail("unimplemented stub");
}

std::string OsIdLookup::LookupUserName(const std::string& uid) {
  char* end = nullptr;
  unsigned long id = std::strtoul(uid.c_str(), &end, 10);
  // Text with anything after the digits, such as "12ab", is returned as it came. Empty text needs
  // its own test, because parsing it also ends at the terminator.
  if (uid.empty() || *end != '\0') return uid;
  // The name found points into this buffer, so it must live until the return statement has copied
  // the name into a string.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return uid;
  }
  return found->pw_name;
}

std::string OsIdLookup::LookupGroupName(const std::string& gid) {
  char* end = nullptr;
  unsigned long id = std::strtoul(gid.c_str(), &end, 10);
  if (gid.empty() || *end != '\0') return gid;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  // A group that does not exist gives a zero result with a null pointer, so both have to be
  // tested.
  if (getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
    return gid;
  }
  return found->gr_name;
}

}  // namespace tolv::sharing::sftp
