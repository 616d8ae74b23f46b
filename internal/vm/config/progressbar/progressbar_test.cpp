#include "internal/vm/config/progressbar/progressbar.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tolv::vm::config::progressbar {
namespace {

TEST(ProgressBarTest, CountsAndDrawsOnlyWhenNotStatic) {
  std::mutex mu;
  std::string drawn;
  auto bar = ProgressBar::NewTo(2048, [&](std::string_view s) {
    std::lock_guard lock(mu);
    drawn += s;
  });
  bar->Start();
  bar->Update(1024);
  bar->Update(1024);
  bar->Finish();
  EXPECT_EQ(bar->current(), 2048);
  EXPECT_NE(drawn.find("2.00 KiB / 2.00 KiB"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("100%"), std::string::npos) << drawn;

  std::string quiet;
  auto silent = ProgressBar::NewTo(10, [&](std::string_view s) { quiet += s; });
  silent->SetStatic(true);
  silent->Start();
  silent->Update(5);
  silent->Finish();
  EXPECT_TRUE(quiet.empty()) << quiet;
}

TEST(ProgressBarTest, ProxyReaderCountsBytesRead) {
  auto bar = ProgressBar::NewTo(-1, [](std::string_view) {});
  std::string data(5000, 'x');
  base::BytesSource src(data);
  auto r = bar->ProxyReader(src);
  char buf[1000];
  size_t got = 0;
  while (true) {
    auto n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(bar->current(), 5000);
  EXPECT_NE(bar->Render().find("/ ?"), std::string::npos);
}

TEST(ProgressBarTest, ByteQuantities) {
  EXPECT_EQ(FormatBytes(512), "512 B");
  EXPECT_EQ(FormatBytes(1536), "1.50 KiB");
  EXPECT_EQ(FormatBytes(int64_t{3} << 30), "3.00 GiB");
}

}  // namespace
}  // namespace tolv::vm::config::progressbar
