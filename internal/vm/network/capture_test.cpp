#include "internal/vm/network/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/vm/network/test_network.h"

namespace tolv::vm::network {
namespace {

TEST(PcapWriter, WritesAClassicPcapFileThatIsPrivateAndEmptiedAtEachStart) {
  std::string dir = std::filesystem::temp_directory_path() / ("pcap-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/capture.pcap";
  {
    auto w = PcapWriter::Create(path);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_FALSE((*w)->WritePacket("first run", std::chrono::system_clock::time_point(std::chrono::seconds(1))));
  }
  auto w = PcapWriter::Create(path);
  ASSERT_TRUE(w);
  std::string packet = std::string("\x45\x00\x00\x14", 4) + std::string(16, '\0');
  ASSERT_FALSE((*w)->WritePacket(packet, std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456))));
  std::string bytes = Slurp(path);
  ASSERT_EQ(bytes.size(), 24u + 16u + packet.size());
  EXPECT_EQ(bytes.substr(0, 24), std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00"
                                             "\x00\x00\x00\x00\x00\x00\x00\x00"
                                             "\xff\xff\xff\xff\x65\x00\x00\x00",
                                             24));
  // 1700000000 s and 123456 us, then the lengths.
  EXPECT_EQ(bytes.substr(24, 16), std::string("\x00\xf1\x53\x65\x40\xe2\x01\x00\x14\x00\x00\x00\x14\x00\x00\x00", 16));
  EXPECT_EQ(bytes.substr(40), packet);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

TEST(PcapWriter, RefusesAFileOthersCanRead) {
  std::string dir = std::filesystem::temp_directory_path() / ("pcap-open-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/shared.pcap";
  { std::ofstream(path) << "keep"; }
  chmod(path.c_str(), 0644);
  EXPECT_FALSE(PcapWriter::Create(path));
  EXPECT_EQ(Slurp(path), "keep");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolv::vm::network
