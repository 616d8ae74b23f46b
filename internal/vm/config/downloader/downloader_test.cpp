/*
 * Runs the downloader against a local test file server and checks what lands in the destination,
 * in the per-URL cache entry and in the server's request log. The fixture gives each test its own
 * temporary directory, a server and a cache path, and tests change the server's behaviour with
 * SetMode before a call. Most tests enter through Download; those on partial data call
 * DownloadHTTPResumable directly, and two reach DownloadFile. Request counts and Range headers
 * matter as much as the bytes, since they show whether data was reused, resumed or fetched again.
 * A base::Error is true when it holds a failure, so ASSERT_FALSE on one means success, while a
 * base::Result is true on success.
 */
#include "internal/vm/config/downloader/downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/downloader/digest.h"
#include "internal/vm/config/downloader/fileutils.h"
#include "tests/fixtures/file_server/file_server.h"

namespace tolv::vm::config::downloader {
namespace {

using platform::testing::ReadFile;
using platform::testing::ScopedEnv;
using platform::testing::WriteFile;
using testing::FileServer;

// Gives the "sha256:<hex>" form that WithExpectedDigest takes and that the cache writes to its
// digest files, so one string serves for both comparisons.
std::string Sha256Digest(const std::string& data) { return "sha256:" + crypto::Sha256Hex(data); }

// Uses lstat, so a dangling symbolic link counts as existing; any lstat failure counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes repeatable bytes in which misplaced data shows up. i * 31 alone would repeat every 256
// bytes; the i / 251 term shifts that, so byte 0 is 0 but byte 256 is (7936 + 1) & 0xff = 1. The
// whole pattern repeats only after 251 * 256 = 64256 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return s;
}

// Collects the log lines of one test.
class LogCapture {
 public:
  // The level goes down to debug so that debug messages reach the sink too. The sink holds this
  // object's address, so the object must stay in place while it is installed.
  LogCapture() {
    base::log::SetLevel(base::log::Level::kDebug);
    base::log::SetSink([this](const base::log::Entry& e) {
      // Log calls may come from other threads than the one running the test, so the list is
      // guarded on writing and reading.
      std::lock_guard lock(mu_);
      lines_.push_back(e.message);
    });
  }
  // The sink is removed before the members go away, because it writes into them. The level returns
  // to kInfo, whatever it was before the capture.
  ~LogCapture() {
    base::log::SetSink({});
    base::log::SetLevel(base::log::Level::kInfo);
  }
  // Matches a whole message; use HasPrefix where the end of the message varies.
  bool Has(const std::string& text) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  bool HasPrefix(const std::string& text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(text); });
  }

 private:
  // Mutable so that the const lookups can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Shared set-up for the tests below. The server starts without files, so a test has to Put what it
// wants served.
class DownloaderTest : public platform::testing::TempDirTest {
 protected:
  // The base set-up has to run first because cache_ is built from dir_. A failed ASSERT here makes
  // the framework skip the test body, so tests can use server_ without a null check.
  void SetUp() override {
    TempDirTest::SetUp();
    auto s = FileServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Only names the directory. The downloader creates it when needed, which lets a test check
    // that it was not touched.
    cache_ = dir_ + "/cache";
  }
  // Adds short waits to the given options. With a 10 ms unit, the three waits between four
  // attempts take 10 + 20 + 30 = 60 ms instead of 6 s, and a stalled transfer is cut after 300 ms
  // instead of 60 s.
  std::vector<Opt> Fast(std::vector<Opt> opts) {
    opts.push_back(WithIdleTimeout(std::chrono::milliseconds(300)));
    opts.push_back(WithRetryUnit(std::chrono::milliseconds(10)));
    return opts;
  }
  // The directory of one URL's entry. The lock file lies beside it, at this path plus ".lock", not
  // inside it.
  std::string EntryDir(const std::string& url) { return cache_ + "/download/by-url-sha256/" + CacheKey(url); }

  std::unique_ptr<FileServer> server_;
  std::string cache_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DownloaderTest, DigestDownloadFillsTheCacheAndIsReusedWithoutARequest) {
  std::string body = Pattern(300000);
  server_->Put("/img", {body, "application/x-test", "Sun, 06 Nov 1994 08:49:37 GMT"});
  std::string url = server_->URL("/img"), digest = Sha256Digest(body);
  auto r = Download(ctx_, dir_ + "/out/a", url, Fast({WithCacheDir(cache_), WithExpectedDigest(digest)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "downloaded");
  EXPECT_TRUE(r->validated_digest);
  EXPECT_EQ(r->cache_path, EntryDir(url) + "/data");
  EXPECT_EQ(r->content_type, "application/x-test");
  EXPECT_EQ(r->last_modified, *web::ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_TRUE(ReadFile(dir_ + "/out/a") == body);
  EXPECT_EQ(ReadFile(EntryDir(url) + "/url"), url);
  EXPECT_EQ(ReadFile(EntryDir(url) + "/sha256.digest"), digest);
  // Both partial files must be gone once the data is published, or a later call could take them
  // for an unfinished transfer.
  EXPECT_FALSE(Exists(EntryDir(url) + "/data.part"));
  EXPECT_FALSE(Exists(EntryDir(url) + "/data.part.digest"));
  EXPECT_TRUE(Exists(EntryDir(url) + ".lock"));
  ASSERT_EQ(server_->Count("GET"), 1u);
  // A compressed content encoding would change the bytes that are hashed and the offsets that a
  // Range request counts, so the request asks for the plain form.
  EXPECT_EQ(server_->Requests()[0].header.Get("Accept-Encoding"), "identity");

  // Uses a new destination, since an existing one would end the call as "skipped" before the cache
  // is consulted.
  auto again = Download(ctx_, dir_ + "/out/b", url, Fast({WithCacheDir(cache_), WithExpectedDigest(digest)}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, "used-cache");
  EXPECT_TRUE(ReadFile(dir_ + "/out/b") == body);
  EXPECT_EQ(server_->Requests().size(), 1u) << "the cached entry is trusted without asking the server";

  // An existing destination is skipped without any check.
  auto skipped = Download(ctx_, dir_ + "/out/b", url, {WithCacheDir(cache_), WithExpectedDigest(digest)});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, "skipped");
  // The cache path is empty even though a cache directory was given and holds the entry.
  EXPECT_EQ(skipped->cache_path, "");
}

// The server goes silent after 100000 of 200000 bytes. The idle timeout ends that attempt, and the
// second one asks only for the rest.
TEST_F(DownloaderTest, StallIsRetriedWithARangeAndTheDigestHolds) {
  LogCapture log;
  std::string body = Pattern(200000);
  server_->Put("/img", {body});
  server_->SetMode({.stall_after = 100000});
  std::string url = server_->URL("/img");
  auto r = Download(ctx_, dir_ + "/out", url, Fast({WithCacheDir(cache_), WithExpectedDigest(Sha256Digest(body))}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(ReadFile(dir_ + "/out") == body);
  EXPECT_TRUE(log.Has("Image download interrupted; retry 1/3 will reuse saved partial data"));
  // This line belongs to the first attempt, which has no saved data yet.
  EXPECT_TRUE(log.Has("Downloading pinned image; continuing at 0 bytes"));
  auto seen = server_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // At offset 0 no Range header is sent at all, rather than "bytes=0-".
  EXPECT_EQ(seen[0].header.Get("Range"), "");
  EXPECT_EQ(seen[1].header.Get("Range"), "bytes=100000-");
}

TEST_F(DownloaderTest, DigestMismatchLeavesNothingBehind) {
  std::string body = Pattern(5000);
  server_->Put("/img", {body});
  // 64 hex digits make a well-formed SHA-256 digest, so the failure comes from comparing it with
  // the data and not from its form.
  std::string url = server_->URL("/img"), wrong = "sha256:" + std::string(64, 'a');
  auto r = Download(ctx_, dir_ + "/out", url, Fast({WithCacheDir(cache_), WithExpectedDigest(wrong)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image checksum mismatch; partial data discarded: expected digest `" + wrong +
                                     "`, got `" + Sha256Digest(body) + "`");
  EXPECT_FALSE(Exists(dir_ + "/out"));
  EXPECT_FALSE(Exists(EntryDir(url) + "/data"));
  EXPECT_FALSE(Exists(EntryDir(url) + "/data.part"));
  EXPECT_EQ(server_->Count("GET"), 1u) << "a mismatch is not retried";
}

// Calls the resumable transfer directly, so no cache entry is involved and the partial files lie
// beside the target. The cases build on one another: partial state left by one is used by the
// next.
TEST_F(DownloaderTest, StatusesAndRangeFaults) {
  std::string body = Pattern(10000);
  server_->Put("/img", {body});
  std::string url = server_->URL("/img"), digest = Sha256Digest(body);
  std::string target = dir_ + "/t";
  Options o;
  o.idle_timeout = std::chrono::milliseconds(300);
  o.retry_unit = std::chrono::milliseconds(1);

  // Two 503s, then the file.
  server_->SetMode({.status = 503, .status_times = 2});
  ASSERT_FALSE(DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o));
  EXPECT_TRUE(ReadFile(target) == body);
  // Two failed attempts and one good one make 3, which stays within the four attempts of a call.
  EXPECT_EQ(server_->Count("GET"), 3u);

  // A 404 is not retried; four 500s give up and keep the partial data.
  ::unlink(target.c_str());
  server_->SetMode({.status = 404});
  base::Error e = DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o);
  EXPECT_EQ(e.message(), "image download returned HTTP 404");
  server_->SetMode({.status = 500});
  e = DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o);
  EXPECT_EQ(e.message(), "image download interrupted; partial data retained for setup retry: "
                         "image download returned HTTP 500");
  // The digest file is there although no body byte arrived. It records which content the partial
  // data belongs to, and the next case relies on it.
  EXPECT_EQ(ReadFile(target + ".part.digest"), digest);

  // A partial file with a 416: it is dropped and the next attempt starts over.
  WriteFile(target + ".part", body.substr(0, 4000), 0600);
  server_->SetMode({.range_status = 416});
  // The number of GETs so far serves as an index into Requests(). That works because this test
  // causes no requests of another method.
  size_t before = server_->Count("GET");
  // The matching digest file from the 500 case is still in place, so the 4000 bytes count as
  // resumable and the first request asks for the rest.
  ASSERT_FALSE(DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o));
  EXPECT_TRUE(ReadFile(target) == body);
  auto seen = server_->Requests();
  EXPECT_EQ(seen[before].header.Get("Range"), "bytes=4000-");
  EXPECT_EQ(seen[before + 1].header.Get("Range"), "");

  // A server that ignores Range starts over from byte 0.
  ::unlink(target.c_str());
  // The x bytes are wrong on purpose: if they were kept in front of the full reply, or the reply
  // were appended to them, the digest check would fail.
  WriteFile(target + ".part", std::string(4000, 'x'), 0600);
  server_->SetMode({.ignore_range = true});
  ASSERT_FALSE(DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o));
  EXPECT_TRUE(ReadFile(target) == body);
}

// The file "<path>.part.digest" decides whether saved bytes may be used: with the wanted digest
// they are continued, with a different one they are discarded.
TEST_F(DownloaderTest, PartialStateAcrossCalls) {
  std::string body = Pattern(10000);
  server_->Put("/img", {body});
  std::string url = server_->URL("/img"), digest = Sha256Digest(body);
  std::string target = dir_ + "/t";
  Options o;
  o.retry_unit = std::chrono::milliseconds(1);

  // A complete, correct partial file is published without a request.
  WriteFile(target + ".part", body, 0600);
  WriteFile(target + ".part.digest", digest, 0600);
  ASSERT_FALSE(DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o));
  EXPECT_TRUE(ReadFile(target) == body);
  // The digest of the saved bytes already matches, so there is nothing left to ask for.
  EXPECT_EQ(server_->Requests().size(), 0u);
  EXPECT_FALSE(Exists(target + ".part.digest"));

  // Partial data for another digest is dropped before the first request.
  ::unlink(target.c_str());
  WriteFile(target + ".part", std::string(3000, 'x'), 0600);
  WriteFile(target + ".part.digest", "sha256:" + std::string(64, 'b'), 0600);
  ASSERT_FALSE(DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o));
  EXPECT_TRUE(ReadFile(target) == body);
  // An empty Range shows that the 3000 old bytes were not counted as progress.
  EXPECT_EQ(server_->Requests().back().header.Get("Range"), "");

  // Pieces of 3000 bytes: four attempts fetch 12000 > 10000, so one call does.
  ::unlink(target.c_str());
  // Each reply breaks off after 3000 bytes. Starting from 1 saved byte, the file grows to 3001,
  // 6001 and 9001, and the fourth attempt brings the last 999.
  server_->SetMode({.piece = 3000});
  WriteFile(target + ".part", body.substr(0, 1), 0600);
  WriteFile(target + ".part.digest", digest, 0600);
  ASSERT_FALSE(DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o));
  EXPECT_TRUE(ReadFile(target) == body);

  // Pieces of 1000: the call gives up after four, and the next one goes on.
  ::unlink(target.c_str());
  server_->SetMode({.piece = 1000});
  WriteFile(target + ".part", body.substr(0, 1), 0600);
  WriteFile(target + ".part.digest", digest, 0600);
  base::Error e = DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o);
  EXPECT_EQ(e.message(), "image download interrupted; partial data retained for setup retry: unexpected EOF");
  // The 1 saved byte plus four pieces of 1000. Failed attempts keep what they received.
  EXPECT_EQ(ReadFile(target + ".part").size(), 4001u);
  // The first of these calls takes the file from 4001 to 8001 and fails again, so its error is
  // ignored; the second needs two more pieces to reach 10000.
  for (int i = 0; i < 2 && !Exists(target); ++i) (void)DownloadHTTPResumable(ctx_, target, "", "", url, "", digest, o);
  EXPECT_TRUE(ReadFile(target) == body);
}

// The cache root is settled when the option runs, so a bad setting fails the whole call instead of
// turning the cache off.
TEST_F(DownloaderTest, CacheDirectoryRules) {
  {
    ScopedEnv env("TOLV_VUVU_CACHE_DIR", "relative/cache");
    auto r = Download(ctx_, dir_ + "/x", server_->URL("/img"), {WithCache()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "TOLV_VUVU_CACHE_DIR must be absolute");
    doradize::File f{server_->URL("/img"), "x86_64", ""};
    auto d = DownloadFile(ctx_, dir_ + "/x", f, false, "the image", "x86_64", {});
    ASSERT_FALSE(d);
    // Looks for the text anywhere in the message, so DownloadFile may put its own words around the
    // cause.
    EXPECT_NE(d.error().message().find("TOLV_VUVU_CACHE_DIR must be absolute"), std::string::npos);
  }
  {
    ScopedEnv env("TOLV_VUVU_CACHE_DIR", std::nullopt);
    ScopedEnv xdg("XDG_CACHE_HOME", dir_ + "/xdg");
    Options o;
    // An option is a plain function on Options, so it can be run alone to see the path it picks.
    ASSERT_FALSE(WithCache()(o));
    EXPECT_EQ(o.cache_dir, dir_ + "/xdg/vuvu");
  }
  // An empty destination asks for the cache alone; without a cache directory the result would have
  // nowhere to go.
  auto r = Download(ctx_, "", server_->URL("/img"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "caching-only mode requires the cache directory to be specified");
}


// The two paths reach the shell as $0 and $1, so spaces or quotes in them do no harm. The program
// name is pasted into the script itself and must be a plain word. With -c the tool writes to
// standard output and leaves the input file in place.
base::Error Compress(const std::string& program, const std::string& in, const std::string& out) {
  proc::Command cmd;
  cmd.name = "sh";
  cmd.args = {"-c", program + " -c < \"$0\" > \"$1\"", in, out};
  auto r = proc::Run(base::Context::Background(), cmd);
  return r ? base::Error() : r.error();
}

TEST_F(DownloaderTest, LocalSourcesNeverTouchTheCache) {
  std::string body = Pattern(4096);
  WriteFile(dir_ + "/src.img", body, 0644);
  for (std::string src : {dir_ + "/src.img", "file://" + dir_ + "/src.img"}) {
    SCOPED_TRACE(src);
    std::string dst = dir_ + "/dst-" + std::to_string(src.size());
    auto r = Download(ctx_, dst, src, {WithCacheDir(cache_), WithExpectedDigest(Sha256Digest(body))});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, "downloaded");
    EXPECT_EQ(r->cache_path, "");
    EXPECT_TRUE(r->validated_digest);
    EXPECT_TRUE(ReadFile(dst) == body);
  }
  // The directory is not even created, though it was passed as an option.
  EXPECT_FALSE(Exists(cache_));
  auto rel = Download(ctx_, dir_ + "/rel", "file://relative/x", {});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "got non-absolute path `relative/x`");
  // The digest is checked for local sources too, and a mismatch must leave no destination.
  auto bad = Download(ctx_, dir_ + "/bad", dir_ + "/src.img", {WithExpectedDigest("sha256:" + std::string(64, 'c'))});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Exists(dir_ + "/bad"));
}

TEST_F(DownloaderTest, DecompressionByExtensionAndMagic) {
  std::string body = Pattern(100000);
  WriteFile(dir_ + "/plain", body, 0644);
  struct Case {
    std::string program, ext;
  } cases[] = {{"gzip", ".gz"}, {"bzip2", ".bz2"}, {"xz", ".xz"}, {"zstd", ".zst"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // A missing tool drops only its own format, and the others are still tested.
    if (!proc::LookPath(c.program)) continue;
    ASSERT_FALSE(Compress(c.program, dir_ + "/plain", dir_ + "/c" + c.ext));
    auto r = Download(ctx_, dir_ + "/out" + c.ext, dir_ + "/c" + c.ext, {WithDecompress(true)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(ReadFile(dir_ + "/out" + c.ext) == body);
    // Without the extension the first bytes tell the format.
    std::string bare = dir_ + "/bare-" + c.program;
    WriteFile(bare, ReadFile(dir_ + "/c" + c.ext), 0644);
    auto m = Download(ctx_, dir_ + "/outm-" + c.program, bare, {WithDecompress(true)});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(ReadFile(dir_ + "/outm-" + c.program) == body);
    // Over HTTP, through the cache, which keeps the compressed bytes.
    server_->Put("/c" + c.ext, {ReadFile(dir_ + "/c" + c.ext)});
    // No digest is given, so this goes through the plain transfer and not the resumable one.
    auto h = Download(ctx_, dir_ + "/outh" + c.ext, server_->URL("/c" + c.ext),
                      {WithCacheDir(cache_), WithDecompress(true)});
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(ReadFile(dir_ + "/outh" + c.ext) == body);
    EXPECT_TRUE(ReadFile(h->cache_path) == ReadFile(dir_ + "/c" + c.ext));
  }
  // An empty source is copied unchanged.
  WriteFile(dir_ + "/empty", "", 0644);
  // With no bytes there is no magic number to recognise, so asking for decompression must not turn
  // an empty file into an error.
  ASSERT_TRUE(Download(ctx_, dir_ + "/empty.out", dir_ + "/empty", {WithDecompress(true)}));
  EXPECT_EQ(ReadFile(dir_ + "/empty.out"), "");
}

TEST_F(DownloaderTest, MissingDecompressorsAndTheBuiltInGzip) {
  // The tools are needed only to build the inputs, and that has to happen before PATH is changed
  // below.
  if (!proc::LookPath("gzip") || !proc::LookPath("xz")) GTEST_SKIP() << "gzip and xz are needed to make the inputs";
  std::string body = Pattern(70000);
  WriteFile(dir_ + "/plain", body, 0644);
  ASSERT_FALSE(Compress("gzip", dir_ + "/plain", dir_ + "/c.gz"));
  ASSERT_FALSE(Compress("xz", dir_ + "/plain", dir_ + "/c.xz"));
  // Points PATH at a directory that holds no programs, so the lookup of a decompressor fails until
  // the end of the test. From here on gzip must work inside the process, while xz has no such
  // fallback.
  ScopedEnv path("PATH", dir_ + "/no-programs");
  LogCapture log;
  auto gz = Download(ctx_, dir_ + "/out", dir_ + "/c.gz", {WithDecompress(true)});
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_TRUE(ReadFile(dir_ + "/out") == body);
  EXPECT_TRUE(log.Has("decompressing .gz with built-in gzip (external \"gzip\" not found)"));
  auto xz = Download(ctx_, dir_ + "/out.xz", dir_ + "/c.xz", {WithDecompress(true)});
  ASSERT_FALSE(xz);
  // rfind with position 0 tests for a prefix; the rest of the message is the lookup error and is
  // left open.
  EXPECT_EQ(xz.error().message().rfind("decompressor \"xz\" not found and no built-in fallback: ", 0), 0u)
      << xz.error().message();
  EXPECT_FALSE(Exists(dir_ + "/out.xz"));
}

TEST_F(DownloaderTest, FailedDecompressionLeavesNoDestination) {
  if (!proc::LookPath("gzip")) GTEST_SKIP() << "gzip is needed";
  std::string body = Pattern(200000);
  WriteFile(dir_ + "/plain", body, 0644);
  ASSERT_FALSE(Compress("gzip", dir_ + "/plain", dir_ + "/c.gz"));
  std::string gz = ReadFile(dir_ + "/c.gz");
  // Half a gzip file still has a valid start, so the format is recognised and the failure comes
  // only after output has begun.
  std::string cut = gz.substr(0, gz.size() / 2);
  server_->Put("/img.gz", {cut});
  std::string url = server_->URL("/img.gz");
  // Without a digest the cut body is not noticed on arrival, so decompression is the step that
  // fails.
  auto r = Download(ctx_, dir_ + "/out", url, {WithCacheDir(cache_), WithDecompress(true)});
  ASSERT_FALSE(r);
  EXPECT_FALSE(Exists(dir_ + "/out"));
  // Nothing beside it either.
  int left = 0;
  // Counts names that begin with "out", which also catches a temporary file that was made beside
  // the destination.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left += e.path().filename().string().starts_with("out");
  EXPECT_EQ(left, 0);
  // With the full file on the server the next call downloads again.
  server_->Put("/img.gz", {gz, "application/gzip", "Mon, 07 Nov 1994 08:49:37 GMT"});
  auto again = Download(ctx_, dir_ + "/out", url, {WithCacheDir(cache_), WithDecompress(true)});
  ASSERT_TRUE(again) << again.error().message();
  // A "skipped" here would mean that the failed call had left a destination behind, since an
  // existing one is not checked.
  EXPECT_NE(again->status, "skipped");
  EXPECT_TRUE(ReadFile(dir_ + "/out") == body);
}

// Without a digest the cached Last-Modified is the only sign of freshness, so reuse costs a HEAD
// request that is compared with it.
TEST_F(DownloaderTest, DigestLessEntriesAreRevalidated) {
  LogCapture log;
  std::string body = Pattern(3000);
  server_->Put("/img", {body, "x/y", "Sun, 06 Nov 1994 08:49:37 GMT"});
  std::string url = server_->URL("/img");
  ASSERT_TRUE(Download(ctx_, dir_ + "/a", url, {WithCacheDir(cache_)}));
  auto same = Download(ctx_, dir_ + "/b", url, {WithCacheDir(cache_)});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, "used-cache");
  // One HEAD for two calls: the first call found no entry and went straight to GET.
  EXPECT_EQ(server_->Count("HEAD"), 1u);
  EXPECT_EQ(server_->Count("GET"), 1u);
  // False because no digest was given to check against, although the entry was found current.
  EXPECT_FALSE(same->validated_digest);

  // A new Last-Modified fetches again.
  server_->Put("/img", {body + "new", "x/y", "Mon, 07 Nov 1994 08:49:37 GMT"});
  auto changed = Download(ctx_, dir_ + "/c", url, {WithCacheDir(cache_)});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, "downloaded");
  EXPECT_EQ(ReadFile(dir_ + "/c"), body + "new");
  EXPECT_TRUE(log.HasPrefix("Re-downloading digest-less image: last-modified mismatch"));

  // Without Last-Modified the entry is fetched on every use.
  server_->Put("/nolm", {body, "x/y", ""});
  std::string nolm = server_->URL("/nolm");
  ASSERT_TRUE(Download(ctx_, dir_ + "/d1", nolm, {WithCacheDir(cache_)}));
  auto refetch = Download(ctx_, dir_ + "/d2", nolm, {WithCacheDir(cache_)});
  ASSERT_TRUE(refetch);
  EXPECT_EQ(refetch->status, "downloaded");

  // A failing HEAD keeps the cached copy.
  server_->SetMode({.status = 500});
  // The status applies to the HEAD as well. An old copy is preferred to a failed call when the
  // server cannot say whether it changed.
  auto cached = Download(ctx_, dir_ + "/e", url, {WithCacheDir(cache_)});
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->status, "used-cache");
  EXPECT_TRUE(log.Has("Failed to retrieve last-modified for cached digest-less image; using cached image."));
}

TEST_F(DownloaderTest, StoredDigestOfTheSameAlgorithmMustAgree) {
  std::string body = Pattern(3000);
  server_->Put("/img", {body});
  std::string url = server_->URL("/img"), digest = Sha256Digest(body);
  // The empty destination fills only the cache, which stores the digest beside the data.
  ASSERT_TRUE(Download(ctx_, "", url, Fast({WithCacheDir(cache_), WithExpectedDigest(digest)})));
  std::string other = "sha256:" + std::string(64, 'd');
  auto r = Download(ctx_, dir_ + "/x", url, Fast({WithCacheDir(cache_), WithExpectedDigest(other)}));
  ASSERT_FALSE(r);
  // The "got" value is the digest stored with the entry. A disagreement is reported as an error
  // and the entry is not replaced by a new download.
  EXPECT_EQ(r.error().message(), "expected digest `" + other + "`, got `" + digest + "`");
}

TEST_F(DownloaderTest, CachedDiskImagesGetARawForm) {
  if (!proc::LookPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  // 1 MiB of data followed by 3 MiB of zeros, so that the raw form has a long empty stretch that
  // can be kept sparse.
  std::string raw = Pattern(1 << 20) + std::string(3 << 20, '\0');
  WriteFile(dir_ + "/disk.raw", raw, 0644);
  proc::Command cmd;
  cmd.name = "qemu-img";
  cmd.args = {"convert", "-O", "qcow2", dir_ + "/disk.raw", dir_ + "/disk.qcow2"};
  ASSERT_TRUE(proc::Run(ctx_, cmd));
  std::string q = ReadFile(dir_ + "/disk.qcow2");
  server_->Put("/disk.qcow2", {q});
  // The digest covers the qcow2 bytes as served. The raw form gets a digest of its own, checked
  // further down.
  std::string url = server_->URL("/disk.qcow2"), digest = Sha256Digest(q);
  auto r = Download(ctx_, dir_ + "/out", url,
                    Fast({WithCacheDir(cache_), WithExpectedDigest(digest), WithImageFormats({"raw"})}));
  ASSERT_TRUE(r) << r.error().message();
  // The path names the converted file, not the served data, because "raw" is the only format
  // accepted.
  EXPECT_EQ(r->cache_path, EntryDir(url) + "/imgconv/raw");
  EXPECT_TRUE(ReadFile(dir_ + "/out") == raw);
  EXPECT_EQ(ReadFile(EntryDir(url) + "/imgconv/raw.digest"), Sha256Digest(raw));
  EXPECT_TRUE(ReadFile(EntryDir(url) + "/data") == q) << "the cache keeps the bytes as served";
  // The next use takes the raw form with its digest file.
  auto again = Download(ctx_, dir_ + "/out2", url,
                        Fast({WithCacheDir(cache_), WithExpectedDigest(digest), WithImageFormats({"raw"})}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, "used-cache");
  EXPECT_TRUE(ReadFile(dir_ + "/out2") == raw);
  // A format the caller takes is not converted.
  auto as_is = Download(ctx_, dir_ + "/out3", url,
                        Fast({WithCacheDir(cache_), WithExpectedDigest(digest), WithImageFormats({"qcow2"})}));
  ASSERT_TRUE(as_is);
  EXPECT_TRUE(ReadFile(dir_ + "/out3") == q);
}

TEST_F(DownloaderTest, TwoCallsForOneEntryTakeTurns) {
  std::string body = Pattern(2 << 20);
  server_->Put("/img", {body});
  std::string url = server_->URL("/img"), digest = Sha256Digest(body);
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed here.
  base::Result<Result> a, b;
  std::thread t1([&] { a = Download(ctx_, dir_ + "/a", url, Fast({WithCacheDir(cache_), WithExpectedDigest(digest)})); });
  std::thread t2([&] { b = Download(ctx_, dir_ + "/b", url, Fast({WithCacheDir(cache_), WithExpectedDigest(digest)})); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  std::vector<std::string> statuses = {a->status, b->status};
  std::sort(statuses.begin(), statuses.end());
  // Either thread may win, so the statuses are sorted before comparing. The loser waits for the
  // entry's lock and then finds finished data, which is why the server sees one GET.
  EXPECT_EQ(statuses, (std::vector<std::string>{"downloaded", "used-cache"}));
  EXPECT_EQ(server_->Count("GET"), 1u);
}

// DownloadFile takes its cache directory from the environment, as the variable set here shows, and
// not from an option. It also turns an entry of another architecture into a skip error that
// callers can tell from a real failure.
TEST_F(DownloaderTest, FileEntriesAndTheirErrors) {
  ScopedEnv env("TOLV_VUVU_CACHE_DIR", cache_);
  std::string body = Pattern(1000);
  server_->Put("/f", {body});
  doradize::File other{server_->URL("/f"), "aarch64", ""};
  auto skipped = DownloadFile(ctx_, dir_ + "/x", other, false, "the image", "x86_64", {});
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(base::Is(skipped.error(), ErrDownloadSkipped()));
  EXPECT_EQ(skipped.error().message(), "skipped to download: `" + other.location + "`: unsupported arch: `aarch64`");
  // The architecture is compared before anything is fetched.
  EXPECT_EQ(server_->Requests().size(), 0u);

  doradize::File ok{server_->URL("/f"), "x86_64", Sha256Digest(body)};
  auto path = DownloadFile(ctx_, dir_ + "/x", ok, false, "the image", "x86_64", {});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, EntryDir(ok.location) + "/data");
  EXPECT_TRUE(ReadFile(dir_ + "/x") == body);
  // An existing destination gives the empty path.
  auto again = DownloadFile(ctx_, dir_ + "/x", ok, false, "the image", "x86_64", {});
  ASSERT_TRUE(again);
  // An empty path is a success and not an error, so callers must be ready for a result without a
  // cache file.
  EXPECT_EQ(*again, "");

  // An empty list gives no error.
  EXPECT_FALSE(Errors({}));
  // When every error is a skip, all of them are reported as one bracketed list, with repeats kept.
  base::Error only_skips = Errors({skipped.error(), skipped.error()});
  EXPECT_EQ(only_skips.message(), "[" + skipped.error().message() + " " + skipped.error().message() + "]");
  base::Error real = base::Error::New("boom");
  base::Error mixed = Errors({skipped.error(), real});
  // One real failure hides the skips from the message, and it can still be found with base::Is.
  EXPECT_EQ(mixed.message(), "boom");
  EXPECT_TRUE(base::Is(mixed, real));
}

}  // namespace
}  // namespace tolv::vm::config::downloader
