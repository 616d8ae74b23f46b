#include "internal/foundation/version/version.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/platform/test_util.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace tolv::version {
namespace {

TEST(Version, IsTheProjectVersion) {
  EXPECT_EQ(Version(), "0.2.5");
  Build b = CurrentBuild();
  EXPECT_EQ(b.version, "0.2.5");
  // A recorded revision is a full commit hash; without one nothing is
  // claimed about changes either.
  if (b.revision.empty()) {
    EXPECT_FALSE(b.modified);
  } else {
    EXPECT_EQ(b.revision.size(), 40u);
    EXPECT_EQ(b.revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(FileDigest, KnownContents) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  const std::string& dir = temp.path();
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/f";
    std::ofstream(path, std::ios::binary) << c.content;
    auto got = FileDigest(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = FileDigest(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

// Writes (or overwrites in place) a file.
void WriteContent(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CachedFileDigest, ListedKeyAnswersAndAnyChangeHashesAgain) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  const std::string file = temp.path() + "/program";
  const std::string cache = temp.path() + "/cache/tolv/build-digest";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  WriteContent(file, "abc");

  // First use: hashed, and the cache made (a private file in a new folder).
  auto first = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, abc);
  ASSERT_FALSE(platform::CheckPrivateFile(cache));
  const std::string line = ReadAll(cache);
  ASSERT_EQ(line.size(), line.find(' ' + abc + '\n') + 66) << line;

  // A listed key is answered from the cache without reading the file: a
  // forged digest under the same key shows which one was used.
  const std::string forged(64, 'e');
  ASSERT_FALSE(platform::WritePrivateFile(
      cache, line.substr(0, line.size() - 65) + forged + "\n"));
  auto listed = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, forged);

  // A write changes the key: the file is hashed again and the new digest
  // listed first, the old entry kept after it.
  WriteContent(file, "abd");
  auto changed = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
  const std::string two = ReadAll(cache);
  EXPECT_NE(two.find(*changed + "\n"), std::string::npos);
  EXPECT_LT(two.find(*changed), two.find(forged));

  // A replaced file (another inode) is hashed too.
  ASSERT_EQ(std::rename(file.c_str(), (file + ".old").c_str()), 0);
  WriteContent(file, "abc");
  auto replaced = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, abc);
}

TEST(CachedFileDigest, UnusableCachesAreIgnored) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  const std::string file = temp.path() + "/program";
  const std::string cache = temp.path() + "/build-digest";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  WriteContent(file, "abc");
  ASSERT_TRUE(CachedFileDigest(file, cache, 0));
  const std::string line = ReadAll(cache);
  const std::string key = line.substr(0, line.size() - 65);
  const std::string forged(64, 'e');

  struct Case {
    std::string name, content;
    mode_t mode;
  };
  const Case cases[] = {
      {"readable by others", key + forged + "\n", 0644},
      {"digest in upper case", key + std::string(64, 'E') + "\n", 0600},
      {"digest too short", key + forged.substr(1) + "\n", 0600},
      {"line without its end", key + forged, 0600},
      {"too long", std::string(5000, '\n') + key + forged + "\n", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(cache.c_str()), 0);
    std::ofstream(cache, std::ios::binary) << c.content;
    ASSERT_EQ(::chmod(cache.c_str(), c.mode), 0);
    auto got = CachedFileDigest(file, cache, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, abc);
  }

  // A file changed within the settle time is hashed but not listed.
  const std::string fresh_cache = temp.path() + "/fresh";
  WriteContent(file, "abd");
  ASSERT_TRUE(CachedFileDigest(file, fresh_cache, 3'000'000'000));
  EXPECT_FALSE(std::filesystem::exists(fresh_cache));
  // Without a cache path nothing is written either.
  auto plain = CachedFileDigest(file, "", 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
  auto missing = CachedFileDigest(temp.path() + "/missing", cache, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

// Every thread gets the same digest; it is the one of the build id that the
// linker wrote into this program, read without hashing the program's file:
// it differs from the file's SHA-256, and no cache is written for it.
TEST(BuildDigest, OncePerProcessAndOfThisProgramsBuildId) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  platform::testing::ScopedEnv cache("XDG_CACHE_HOME", temp.path());
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, BuildDigest));
  auto first = BuildDigest();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *first);
  }
  auto of_file = ExecutableDigest("/proc/self/exe");
  ASSERT_TRUE(of_file) << of_file.error().message();
  EXPECT_EQ(*of_file, *first);
  auto bytes = FileDigest("/proc/self/exe");
  ASSERT_TRUE(bytes);
  EXPECT_NE(*bytes, *first) << "the build digest is a hash of the whole file";
  EXPECT_FALSE(std::filesystem::exists(temp.path() + "/tolv"));
}

// A 64-bit ELF file with one note segment holding the given notes.
std::string ElfWithNotes(const std::string& notes, uint64_t align = 4) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  Elf64_Phdr ph{};
  ph.p_type = PT_NOTE;
  ph.p_offset = sizeof eh + sizeof ph;
  ph.p_filesz = ph.p_memsz = notes.size();
  ph.p_align = align;
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  return out + notes;
}

// One note: its header, its name and its descriptor, each padded to `pad`.
std::string Note(uint32_t type, const std::string& name, const std::string& desc,
                 size_t pad = 4) {
  Elf64_Nhdr h{static_cast<Elf64_Word>(name.size()), static_cast<Elf64_Word>(desc.size()), type};
  auto padded = [pad](std::string s) {
    s.resize((s.size() + pad - 1) / pad * pad, '\0');
    return s;
  };
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + padded(name) + padded(desc);
}

// A build id note whose header claims a descriptor longer than it has.
std::string Overrun(const std::string& name, const std::string& desc) {
  std::string n = Note(NT_GNU_BUILD_ID, name, desc);
  const Elf64_Word claimed = static_cast<Elf64_Word>(desc.size() + 200);
  std::memcpy(n.data() + offsetof(Elf64_Nhdr, n_descsz), &claimed, sizeof claimed);
  return n;
}

TEST(ExecutableDigest, TheBuildIdOrTheWholeFile) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  const std::string id = "0123456789abcdef0123";  // 20 bytes, as a SHA-1 build id
  const std::string of_id = "1bd8fd47297046f993e608e398d5905b00a33e163c6b1172dd38887fed05ed6a";
  const std::string gnu(std::string("GNU") + '\0');
  const std::string with_id = ElfWithNotes(Note(NT_GNU_ABI_TAG, gnu, std::string(16, '\1')) +
                                           Note(NT_GNU_BUILD_ID, gnu, id));
  struct Case {
    std::string what, content;
    bool by_id;  // the digest of the build id; else the SHA-256 of the file
  };
  const Case cases[] = {
      {"a build id after another note", with_id, true},
      {"the same program with bytes appended", with_id + "trailing bytes", true},
      {"a note segment aligned to 8", ElfWithNotes(Note(NT_GNU_BUILD_ID, gnu, id, 8), 8), true},
      {"no build id among the notes", ElfWithNotes(Note(NT_GNU_ABI_TAG, gnu, id)), false},
      {"a build id named otherwise", ElfWithNotes(Note(NT_GNU_BUILD_ID, "GNX" + std::string(1, '\0'), id)),
       false},
      {"a build id too short to tell builds apart", ElfWithNotes(Note(NT_GNU_BUILD_ID, gnu, "1234")),
       false},
      {"a note that runs past its segment", ElfWithNotes(Overrun(gnu, id)), false},
      {"a segment past the end of the file", ElfWithNotes(Note(NT_GNU_BUILD_ID, gnu, id)).substr(0, 80),
       false},
      {"not an ELF file", "abc", false},
  };
  for (const Case& c : cases) {
    const std::string path = temp.path() + "/program";
    WriteContent(path, c.content);
    auto got = ExecutableDigest(path);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    auto bytes = FileDigest(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*got, c.by_id ? of_id : *bytes) << c.what;
  }
  auto missing = ExecutableDigest(temp.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

}  // namespace
}  // namespace tolv::version
