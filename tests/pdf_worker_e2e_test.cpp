// The PDF cleaner through its real worker: the worker program tolv-client
// starts from beside itself, and tolv (full mode), which is its own worker;
// each started with the worker marker, the document as its standard input
// and the output file as its standard output.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/proc/proc.h"
#include "internal/files/metaclean/cleaner.h"
#include "internal/files/metaclean/errors.h"
#include "internal/files/metaclean/pdf.h"
#include "tests/support/paths.h"

namespace tolv::files::metaclean::detail {
namespace {

// The info argument is pasted in unescaped as the body of object 4, which the trailer names as
// /Info, so it must be a complete PDF dictionary. Offsets are measured while building, so it may
// have any length.
std::string MakePDF(const std::string& info) {
  std::vector<std::string> bodies = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>", info};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Taken before the append, so it points at the object's number; object 1 gets 9, the length of
    // the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The 5 counts the four bodies plus the free entry 0; it and /Size must change if a body is
  // added.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A classic xref entry is exactly 20 bytes, which is why a space precedes the newline: offset
    // 9 becomes "0000000009 00000 n " and the line end.
    snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 5 /Root 1 0 R /Info 4 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return pdf;
}

// The parameter: the program started as the worker.
class RealWorker : public ::testing::TestWithParam<const char*> {
 protected:
  // Only the program is replaced; the other worker settings keep their defaults. SetPDFWorker
  // hands back the previous worker, which TearDown puts back so the next test doesn't inherit this
  // one.
  void SetUp() override {
    PDFWorker w = DefaultPDFWorker();
    w.program = GetParam();
    old_ = SetPDFWorker(w);
  }
  void TearDown() override { SetPDFWorker(old_); }

  // Runs SanitizePDF from a file into a file, as Prepare does.
  base::Result<bool> Run(const std::string& pdf, std::string* out) {
    int in_fd = memfd_create("pdf-in", MFD_CLOEXEC);
    int out_fd = memfd_create("pdf-out", MFD_CLOEXEC);
    // EXPECT rather than ASSERT, because ASSERT's bare return doesn't compile in a function that
    // returns a value.
    EXPECT_EQ(write(in_fd, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
    base::FdSource in(in_fd);
    base::FdWriter w(out_fd);
    bool unclean = false;
    CleanContext ctx;
    ctx.kind = Kind::kPDF;
    ctx.unclean = &unclean;
    auto r = SanitizePDF(in, w, ctx);
    // The size comes from the file's end, so the caller's old content is replaced even when
    // nothing was written.
    out->assign(static_cast<size_t>(lseek(out_fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(out_fd, out->data(), out->size(), 0), static_cast<ssize_t>(out->size()));
    close(in_fd);
    close(out_fd);
    return r;
  }

  PDFWorker old_ = DefaultPDFWorker();
};

TEST_P(RealWorker, ZonedDateGoesUtcDateStays) {
  std::string out;
  auto r = Run(
      MakePDF("<< /CreationDate (D:20240501100000+02'00') /ModDate (D:20240501100000Z) >>"), &out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(out.find("CreationDate"), std::string::npos);
  EXPECT_NE(out.find("/ModDate (D:20240501100000Z)"), std::string::npos);

  auto qpdf = proc::LookPath("qpdf");
  if (qpdf) {
    // A writable array, since mkstemp fills in the X's in place.
    char path[] = "/tmp/tolv-pdf-e2e-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    close(fd);
    auto check = proc::Run(base::Context::Background(),
                           proc::Command{.name = *qpdf, .args = {"--check", path}});
    unlink(path);
    EXPECT_TRUE(check) << (check ? "" : check.error().message());
  }
}

TEST_P(RealWorker, UnchangedAndRefusedLeaveNoOutput) {
  // Seeded so that an empty string afterwards proves that Run replaced it.
  std::string out = "x";
  auto r = Run(MakePDF("<< /ModDate (D:20240501100000Z) >>"), &out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(out, "");

  out = "x";
  // A valid header with no objects is an error, unlike the successful false above for a document
  // that needs no change.
  r = Run("%PDF-1.4\nnot really\n", &out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedFormat()));
  EXPECT_NE(r.error().message().find("unreadable document"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, RealWorker, ::testing::Values(TOLV_PDF_WORKER_PATH, TOLV_PATH),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names can't contain the slashes of a path, so the index picks
                           // one; keep it in step with the order in Values.
                           return info.index == 0 ? std::string("TolvPdfWorker")
                                                  : std::string("Tolv");
                         });

}  // namespace
}  // namespace tolv::files::metaclean::detail
