/*
 * Builds tar archives in memory, sends them through the archive cleaner and reads the output back
 * to check what survived. Ordinary input is written with libarchive, while headers it would not
 * readily produce are assembled byte by byte. Small cleaners are passed in place of the real ones:
 * they put "CLEAN:" in front of the data, so a cleaned entry can be told from one that was passed
 * through, or they refuse chosen names. The tests cover headers, refusals, cut output, the unclean
 * flag and streaming through pipes.
 */
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/proc/pipe_stream.h"
#include "internal/files/metaclean/core.h"
#include "internal/files/metaclean/core_test_util.h"
#include "internal/files/metaclean/metaclean.h"

namespace tolv::files::metaclean {
namespace {

using detail::CleanContext;
using testing::CoreTest;
using testing::PieceReader;
using testing::ReadAll;

// Only the opening bytes of a JPEG, enough for the entry to be handled as one. The text is a
// separate literal because a hex escape takes every hex digit that follows, and the 'e' of "exif"
// would become part of \xE1.
const std::string kJPEGWithGPS = std::string("\xFF\xD8\xFF\xE1", 4) + "exif with GPS";

// One entry of a test archive, written as a real tar tool would: owner,
// group, names and times filled in.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  // Written only for a regular file that is not a hard link.
  std::string data;
  std::string link;      // symbolic link target
  std::string hardlink;  // hard link target
};

// The write callback for libarchive; returning n tells it that the whole block was taken.
la_ssize_t AppendTo(struct archive*, void* s, const void* buf, size_t n) {
  static_cast<std::string*>(s)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string MakeTar(const std::vector<Entry>& entries, bool gnu = false) {
  std::string out;
  struct archive* a = archive_write_new();
  if (gnu) {
    archive_write_set_format_gnutar(a);
  } else {
    archive_write_set_format_pax(a);
  }
  archive_write_open(a, &out, nullptr, AppendTo, nullptr);
  for (const Entry& e : entries) {
    struct archive_entry* h = archive_entry_new();
    archive_entry_copy_pathname(h, e.name.c_str());
    archive_entry_set_filetype(h, e.type);
    // The set-user-ID bit is added to every entry so that its removal can be seen: 0640 goes in as
    // 04640 and must come out as 0640.
    archive_entry_set_perm(h, e.perm | 04000);
    // These times and owners are what the cleaner has to drop. The nanosecond part does not fit a
    // plain ustar time field, so the pax form needs an extended record for it.
    archive_entry_set_mtime(h, 1714500000, 123);
    archive_entry_set_atime(h, 1714500001, 0);
    archive_entry_set_uid(h, 1000);
    archive_entry_set_gid(h, 1000);
    archive_entry_set_uname(h, "alice");
    archive_entry_set_gname(h, "staff");
    archive_entry_set_size(h, static_cast<la_int64_t>(e.data.size()));
    if (!e.link.empty()) archive_entry_set_symlink(h, e.link.c_str());
    if (!e.hardlink.empty()) {
      archive_entry_set_hardlink(h, e.hardlink.c_str());
      // A hard link carries no data of its own, so the size set above is taken back.
      archive_entry_set_size(h, 0);
    }
    // A warning is accepted, since libarchive may warn about a name it cannot convert and still
    // write the entry.
    EXPECT_GE(archive_write_header(a, h), ARCHIVE_WARN) << archive_error_string(a);
    if (e.type == AE_IFREG && e.hardlink.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(h);
  }
  // Closing writes the end-of-archive blocks into out, so it must come before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A ustar header block written by hand, for declared sizes no test can
// afford to write.
std::string UstarHeader(const std::string& name, char type, uint64_t size) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  // Writes width - 1 octal digits from the right and leaves the field's last byte alone: 0644 in a
  // field of 8 becomes "0000644". The 12-byte size field thus holds 11 digits, enough for 2 GiB +
  // 1, which is 20000000001 in octal.
  auto octal = [&](size_t off, size_t width, uint64_t v) {
    std::string s(width - 1, '0');
    for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    h.replace(off, width - 1, s);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The tar checksum is taken with its own field filled with spaces, so they have to be in place
  // before the sum.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Width 7 writes six digits and keeps the last two spaces. Six are enough: 512 bytes of 255 add
  // up to 130560, or 377000 in octal.
  octal(148, 7, sum);
  return h;
}

// An old-style GNU sparse file: 512 bytes of data at offset 0 of a file of
// 4096 bytes.
std::string GnuSparse() {
  std::string h = UstarHeader("s.bin", 'S', 512);
  // Replaces the ustar magic and version with the old GNU form, under which the sparse fields
  // below are read.
  h.replace(257, 8, std::string("ustar  \0", 8));
  auto octal = [&](size_t off, size_t width, uint64_t v) {
    std::string s(width - 1, '0');
    for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    h.replace(off, width - 1, s);
  };
  // One piece of the sparse map, offset 0 and length 512, followed by the full file size of 4096.
  // The size in the base header counts only the 512 bytes stored.
  octal(386, 12, 0);
  octal(398, 12, 512);
  octal(483, 12, 4096);
  // The fields changed after UstarHeader made its checksum, so the sum is made again.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(148, 7, sum);
  return h + std::string(512, 's') + std::string(1024, '\0');
}

// What a reader sees of one entry of the output.
struct OutEntry {
  std::string name;
  mode_t type = 0;
  mode_t mode = 0;
  // The -1 defaults differ from the zeros the tests expect, so an unfilled field cannot pass.
  int64_t mtime = -1, uid = -1, gid = -1;
  bool has_uname = false, has_gname = false, has_atime = false;
  std::string data;
};

std::vector<OutEntry> ReadTar(const std::string& tar) {
  std::vector<OutEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  struct archive_entry* e;
  int r;
  // The loop ends on a read error as well as at the end of the archive, so a damaged archive gives
  // a shorter list. Callers compare the number of entries to notice that.
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    OutEntry o;
    const char* name = archive_entry_pathname(e);
    o.name = name != nullptr ? name : "(none)";
    o.type = archive_entry_filetype(e);
    // The mask keeps the set-user-ID bit visible, so an entry that still had it would fail the
    // mode checks.
    o.mode = archive_entry_mode(e) & 07777;
    o.mtime = archive_entry_mtime(e);
    o.uid = archive_entry_uid(e);
    o.gid = archive_entry_gid(e);
    const char* uname = archive_entry_uname(e);
    o.has_uname = uname != nullptr && *uname != '\0';
    const char* gname = archive_entry_gname(e);
    o.has_gname = gname != nullptr && *gname != '\0';
    o.has_atime = archive_entry_atime_is_set(e);
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) o.data.append(buf, n);
    out.push_back(o);
  }
  archive_read_free(a);
  return out;
}

// Expected only on JPEG data in these tests; plain text comes out without the prefix.
base::Result<bool> CleansWithPrefix(base::Source& in, base::Writer& out, CleanContext&) {
  std::string data;
  base::StringWriter w(&data);
  if (auto n = base::Copy(in, w); !n) return base::Fail(n.error());
  if (base::Error e = out.Write("CLEAN:" + data)) return base::Fail(e);
  return true;
}

// Refuses files named "bad.*"; cleans the others.
base::Result<bool> RefusesBad(base::Source& in, base::Writer& out, CleanContext& ctx) {
  if (ctx.name.starts_with("bad.")) return base::Fail(ErrUnsupportedFormat());
  return CleansWithPrefix(in, out, ctx);
}

base::Result<std::string> Rewrite(const std::string& tar, const CleanOptions& opts = {},
                                  detail::Cleaner clean = CleansWithPrefix) {
  std::string out;
  base::StringWriter w(&out);
  // 3000 is not a multiple of the 512-byte tar block, so headers and data do not line up with the
  // pieces.
  PieceReader r(tar, 3000);
  // On failure the partial output is dropped with out; a test that needs it must call
  // SanitizeArchiveWith with its own writer.
  if (base::Error e = detail::SanitizeArchiveWith(clean, w, r, opts)) return base::Fail(e);
  return out;
}

using ArchiveTest = CoreTest;

TEST_F(ArchiveTest, HeadersKeepOnlyNamePermissionsTypeAndSize) {
  // Too long for ustar in either form: the name field holds 100 bytes, and splitting at the slash
  // still leaves 113 for it. That forces a pax path record.
  const std::string long_name = "folder/" + std::string(113, 'n');  // 120 bytes
  ASSERT_EQ(long_name.size(), 120u);
  std::string tar = MakeTar({
      {.name = "folder/", .type = AE_IFDIR, .perm = 0755},
      {.name = "folder/photo.jpg", .perm = 0640, .data = kJPEGWithGPS},
      {.name = long_name, .perm = 0600, .data = "plain text"},
      {.name = "folder/照片.txt", .data = "unicode name"},
  });
  auto out = Rewrite(tar);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto entries = ReadTar(*out);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "folder/");
  EXPECT_EQ(entries[0].type, static_cast<mode_t>(AE_IFDIR));
  EXPECT_EQ(entries[0].mode, 0755u);
  EXPECT_EQ(entries[1].name, "folder/photo.jpg");
  EXPECT_EQ(entries[1].mode, 0640u);
  EXPECT_EQ(entries[1].data, "CLEAN:" + kJPEGWithGPS);
  EXPECT_EQ(entries[2].name, long_name);
  EXPECT_EQ(entries[2].data, "plain text");
  EXPECT_EQ(entries[3].name, "folder/照片.txt");
  EXPECT_EQ(entries[3].data, "unicode name");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.mtime, 0);
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
    EXPECT_FALSE(e.has_uname);
    EXPECT_FALSE(e.has_gname);
    EXPECT_FALSE(e.has_atime);
  }

  // On the wire: plain ustar headers with empty owner names and a zero time,
  // and one pax record (the path) only in front of the long name.
  const std::string& raw = *out;
  std::vector<size_t> headers;
  size_t pax_headers = 0;
  // Steps through the raw blocks from header to header, because ReadTar would merge a pax record
  // into its entry and hide it. The first block of zeros ends the walk.
  for (size_t off = 0; off + 512 <= raw.size();) {
    std::string_view h(raw.data() + off, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    EXPECT_EQ(h.substr(257, 6), std::string_view("ustar\0", 6));
    // Compares the eleven octal digits and leaves out the terminator after them.
    EXPECT_EQ(h.substr(136, 11), "00000000000") << "mtime";
    EXPECT_EQ(h.substr(265, 32), std::string(32, '\0')) << "user name";
    EXPECT_EQ(h.substr(297, 32), std::string(32, '\0')) << "group name";
    EXPECT_EQ(h.substr(157, 100), std::string(100, '\0')) << "link name";
    size_t size = std::stoul(std::string(h.substr(124, 11)), nullptr, 8);
    if (h[156] == 'x') {
      ++pax_headers;
      std::string_view rec(raw.data() + off + 512, size);
      EXPECT_NE(rec.find("path="), std::string_view::npos) << rec;
      EXPECT_EQ(rec.find("mtime="), std::string_view::npos) << rec;
      EXPECT_EQ(rec.find("uname="), std::string_view::npos) << rec;
    }
    headers.push_back(off);
    // Skips the header and the data rounded up to whole blocks: 23 bytes give (23 + 511) / 512 = 1
    // block, so off grows by 1024; an empty entry adds only 512.
    off += 512 + (size + 511) / 512 * 512;
  }
  // Five or six headers: four entries, a pax header for the long name and
  // one for the name that is not ASCII.
  EXPECT_GE(pax_headers, 1u);
  EXPECT_LE(pax_headers, 2u);
  EXPECT_EQ(headers.size(), 4u + pax_headers);
}

TEST_F(ArchiveTest, Refusals) {
  // No data follows, since the declared size alone must cause the refusal before any of it is
  // read.
  std::string oversize = UstarHeader("huge.bin", '0', (uint64_t{1} << 31) + 1);
  std::string exact = UstarHeader("exact.bin", '0', uint64_t{1} << 31) + std::string(1024, '\0');
  struct Case {
    const char* what;
    std::string tar;
    base::Error want;
  } cases[] = {
      {"symbolic link", MakeTar({{.name = "l", .type = AE_IFLNK, .link = "/etc/passwd"}}),
       ErrLinkOrSpecial()},
      {"hard link",
       MakeTar({{.name = "a.txt", .data = "x"}, {.name = "b.txt", .hardlink = "a.txt"}}),
       ErrLinkOrSpecial()},
      {"fifo", MakeTar({{.name = "p", .type = AE_IFIFO}}), ErrLinkOrSpecial()},
      {"character device", MakeTar({{.name = "c", .type = AE_IFCHR}}), ErrLinkOrSpecial()},
      {"gnu sparse file", GnuSparse(), ErrLinkOrSpecial()},
      {"entry of 2 GiB + 1", oversize, ErrUnsupportedFormat()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = Rewrite(c.tar);
    ASSERT_FALSE(out.has_value());
    // Compares the exact error, so a link refused for its size or format would fail here.
    EXPECT_EQ(out.error(), c.want) << out.error().message();
  }
  // Exactly 2 GiB passes the size rule; the entry then ends early.
  auto out = Rewrite(exact);
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(base::Is(out.error(), ErrUnsupportedFormat()));
}

TEST_F(ArchiveTest, CompressedOrForeignInputIsRefused) {
  // A gzip stream and a zip archive are not tar archives here.
  std::string gz = "\x1F\x8B\x08\x00" + std::string(60, '\0');
  // The input is not unpacked because the cleaner enables the tar format and no compression
  // filter. Which error comes back is left open.
  auto out = Rewrite(gz);
  EXPECT_FALSE(out.has_value());
  out = Rewrite("PK\x03\x04" + std::string(200, '\0'));
  EXPECT_FALSE(out.has_value());
}

TEST_F(ArchiveTest, EmptyArchiveGivesEndMarker) {
  auto out = Rewrite(MakeTar({}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(ReadTar(*out).empty());
  // 1024 bytes are the two zero blocks that end a tar archive.
  EXPECT_GE(out->size(), 1024u);
  EXPECT_EQ(out->find_first_not_of('\0'), std::string::npos);
}

TEST_F(ArchiveTest, EntryRefusalStopsTheArchive) {
  std::string tar = MakeTar(
      {{.name = "good.jpg", .data = kJPEGWithGPS}, {.name = "bad.jpg", .data = kJPEGWithGPS}});
  auto out = Rewrite(tar, {}, RefusesBad);
  ASSERT_FALSE(out.has_value());
  // The refusal must match both errors: the specific format error also counts as the general one.
  EXPECT_TRUE(base::Is(out.error(), ErrUnsupportedFormat()));
  EXPECT_TRUE(base::Is(out.error(), ErrCannotCleanSafely()));

  // What went out before the refusal has no end-of-archive blocks: the good
  // entry (large enough to leave the writer's blocks) is there, but a
  // reader that needs the end sees a cut archive.
  std::string partial;
  base::StringWriter w(&partial);
  PieceReader r(MakeTar({{.name = "good.bin", .data = std::string(100000, 'g')},
                         {.name = "bad.jpg", .data = kJPEGWithGPS}}),
                3000);
  // A returned error converts to true, so this asserts the refusal.
  ASSERT_TRUE(detail::SanitizeArchiveWith(RefusesBad, w, r, {}));
  ASSERT_GE(partial.size(), 512u);
  EXPECT_EQ(partial.compare(0, 8, "good.bin"), 0);
  // The whole entry would take 512 + 100000 bytes. With libarchive's usual blocks of 10240 bytes,
  // nine of them (92160 bytes) have left before the refusal, and the rest must be discarded when
  // the writer is freed.
  EXPECT_LT(partial.size(), 512u + 100000u) << "the good entry is not finished with zeros";
  EXPECT_NE(partial.substr(partial.size() - 1024), std::string(1024, '\0'));
}

// One entry passed unclean makes the whole archive unclean, even when later
// entries are cleaned.
TEST_F(ArchiveTest, PrepareArchiveUnclean) {
  std::string tar = MakeTar({{.name = "bad.jpg", .data = kJPEGWithGPS},
                             {.name = "clip.mkv", .data = "\x1A\x45\xDF\xA3 matroska"},
                             {.name = "good.jpg", .data = kJPEGWithGPS}});
  struct Case {
    const char* what;
    std::string tar;
    bool allow;
    bool want_unclean;
  } cases[] = {
      {"refused entry passed", tar, true, true},
      {"all clean",
       MakeTar({{.name = "good.jpg", .data = kJPEGWithGPS}, {.name = "a.txt", .data = "t"}}), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceReader r(c.tar, 700);
    // The cleaner sets the flag through this pointer, and the prepared result copies it, so both
    // are checked.
    bool target = false;
    auto p =
        detail::PrepareArchiveWith(RefusesBad, r, {.allow_unclean = c.allow, .unclean = &target});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->unclean, c.want_unclean);
    EXPECT_EQ(target, c.want_unclean);
    EXPECT_TRUE(p->staged());
    std::string body = ReadAll(p->body());
    EXPECT_EQ(static_cast<int64_t>(body.size()), p->size);
    auto entries = ReadTar(body);
    // Looked up by name because good.jpg is last in one case and first in the other.
    auto good = std::find_if(entries.begin(), entries.end(),
                             [](const OutEntry& e) { return e.name == "good.jpg"; });
    ASSERT_NE(good, entries.end());
    EXPECT_EQ(good->data, "CLEAN:" + kJPEGWithGPS);
    // Close returns an error value, so false means that it succeeded.
    EXPECT_FALSE(p->Close());
  }
  // Without allow_unclean the refused entry fails the archive and no file
  // remains (checked by the fixture).
  PieceReader r(tar, 700);
  auto p = detail::PrepareArchiveWith(RefusesBad, r, {});
  ASSERT_FALSE(p.has_value());
}

// The reader and the writer are pipes fed and drained by other threads, as
// when archives travel between processes.
TEST_F(ArchiveTest, PipesServedByOtherThreads) {
  std::vector<Entry> entries = {{.name = "d/", .type = AE_IFDIR, .perm = 0700}};
  for (int i = 0; i < 20; ++i) {
    // Odd files are JPEG data and even ones text, each larger than a usual 64 KiB pipe buffer. A
    // write therefore blocks until the other side reads, which is why feeding and draining need
    // threads of their own.
    std::string data =
        i % 2 ? kJPEGWithGPS + std::string(100000 + i, 'j') : std::string(150000, 't');
    entries.push_back(
        {.name = "d/f" + std::to_string(i) + (i % 2 ? ".jpg" : ".txt"), .data = data});
  }
  std::string tar = MakeTar(entries, /*gnu=*/true);

  int in_fds[2], out_fds[2];
  ASSERT_EQ(::pipe(in_fds), 0);
  ASSERT_EQ(::pipe(out_fds), 0);
  proc::PipeEnd in_r(in_fds[0]), in_w(in_fds[1]), out_r(out_fds[0]), out_w(out_fds[1]);
  std::thread feeder([&] {
    proc::PipeWriter w(in_w);
    EXPECT_FALSE(w.Write(tar));
    // Closing gives the cleaner its end of file once the tar has been sent.
    in_w.Close();
  });
  std::string result;
  std::thread drainer([&] {
    proc::PipeReader r(out_r);
    result = ReadAll(r);
  });
  {
    proc::PipeReader r(in_r);
    proc::PipeWriter w(out_w);
    EXPECT_FALSE(detail::SanitizeArchiveWith(CleansWithPrefix, w, r, {}));
    // Without this the drainer would never see the end of its input and the join below would hang.
    out_w.Close();
  }
  feeder.join();
  // result is written by the drainer without a lock, so it may be read only after this join.
  drainer.join();
  auto got = ReadTar(result);
  ASSERT_EQ(got.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(got[i].name, entries[i].name);
    // The folder entry has no data, so it takes the unchanged branch and must come back empty.
    bool jpeg = entries[i].data.starts_with("\xFF\xD8\xFF");
    EXPECT_EQ(got[i].data, jpeg ? "CLEAN:" + entries[i].data : entries[i].data) << got[i].name;
  }
}

}  // namespace
}  // namespace tolv::files::metaclean
