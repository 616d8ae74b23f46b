// The pairing reply leaves no copy of its code in freed memory: this
// program replaces the global allocator so that, while a pairing request is
// served, every block given back is copied aside first; afterwards none of
// them may hold any form of the code the reply carried (its text, the
// manual form, the QR image as data URL, PNG and pixels). Under the address
// sanitizer the blocks that C code frees (the QR and PNG encoders') are
// copied too, through the sanitizer's free hook.
//
// Its own program, because the replacement is the whole program's.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(TOLV_SANITIZED_PROGRAMS)
// The address sanitizer's allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

#include "internal/foundation/base/base64.h"
#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/json/codec.h"
#include "internal/browser/phone/area.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/web/http.h"
#include "tests/fixtures/fake_relay/fake_relay.h"

namespace {

// Who gave a block back.
enum class Freer : size_t { kCxx, kC };

// The copies of the blocks freed while armed: each its size and freer,
// then its bytes.
struct FreedBlocks {
  char* arena = nullptr;
  size_t capacity = 0;
  std::atomic<size_t> used{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> overflow{false};
};
FreedBlocks g_freed;
// Set while operator delete frees, so that the free hook leaves its block
// to it.
thread_local bool t_in_delete = false;

// Blocks smaller than this hold no needle.
constexpr size_t kSmallest = 32;
constexpr size_t kHeader = 2 * sizeof(size_t);

void Keep(const void* p, size_t n, Freer who) {
  if (p == nullptr || n < kSmallest || !g_freed.armed.load(std::memory_order_acquire)) return;
  const size_t at = g_freed.used.fetch_add(kHeader + n);
  if (at + kHeader + n > g_freed.capacity) {
    g_freed.overflow = true;
    return;
  }
  const size_t kind = static_cast<size_t>(who);
  std::memcpy(g_freed.arena + at, &n, sizeof n);
  std::memcpy(g_freed.arena + at + sizeof n, &kind, sizeof kind);
  std::memcpy(g_freed.arena + at + kHeader, p, n);
}

void Release(void* p) {
  if (p == nullptr) return;
  t_in_delete = true;
  Keep(p, malloc_usable_size(p), Freer::kCxx);
  std::free(p);
  t_in_delete = false;
}

void* Allocate(size_t n) { return std::malloc(n == 0 ? 1 : n); }

#if defined(__SANITIZE_ADDRESS__) || defined(TOLV_SANITIZED_PROGRAMS)
void OnMalloc(const volatile void*, size_t) {}
void OnFree(const volatile void* p) {
  if (t_in_delete || p == nullptr) return;
  const void* block = const_cast<const void*>(p);
  Keep(block, __sanitizer_get_allocated_size(block), Freer::kC);
}
// Whether the blocks C code frees are seen as well.
bool SeeCFrees() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}
#else
bool SeeCFrees() { return false; }
#endif

}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace tolv::browser::phone {
namespace {

class PairWipeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_freed.capacity = size_t{1} << 30;
    void* p = ::mmap(nullptr, g_freed.capacity, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    g_freed.arena = static_cast<char*>(p);
    (void)SeeCFrees();
  }
  static void TearDownTestSuite() {
    if (g_freed.arena != nullptr) ::munmap(g_freed.arena, g_freed.capacity);
    g_freed.arena = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(g_freed.arena, nullptr);
    auto relay = fakerelay::FakeRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    Core core;
    core.config_dir = dir_.path();
    core.access = [] { return std::optional<base::Context>(base::Context::Background()); };
    core.mobile_relay = [this] { return relay_->url(); };
    area_ = std::make_unique<Area>(std::move(core));
  }
  void TearDown() override {
    Disarm();
    area_.reset();
  }

  static void Arm() {
    g_freed.used = 0;
    g_freed.overflow = false;
    g_freed.armed.store(true, std::memory_order_release);
  }
  static void Disarm() { g_freed.armed.store(false, std::memory_order_release); }

  struct Needle {
    std::string name;
    std::string bytes;
    bool in_c_frees = true;  // also looked for in the blocks C code freed
  };
  // For each needle, how many freed blocks held it.
  static std::vector<size_t> Hits(const std::vector<Needle>& needles) {
    std::vector<size_t> hits(needles.size());
    const size_t used = std::min(g_freed.used.load(), g_freed.capacity);
    for (size_t at = 0; at + kHeader <= used;) {
      size_t n = 0;
      size_t kind = 0;
      std::memcpy(&n, g_freed.arena + at, sizeof n);
      std::memcpy(&kind, g_freed.arena + at + sizeof n, sizeof kind);
      if (at + kHeader + n > used) break;
      const char* block = g_freed.arena + at + kHeader;
      for (size_t i = 0; i < needles.size(); ++i) {
        if (kind == static_cast<size_t>(Freer::kC) && !needles[i].in_c_frees) continue;
        const std::string& b = needles[i].bytes;
        if (::memmem(block, n, b.data(), b.size()) != nullptr) ++hits[i];
      }
      at += kHeader + n;
    }
    return hits;
  }

  platform::testing::TempDir dir_{"tolv-pair-wipe"};
  std::unique_ptr<fakerelay::FakeRelay> relay_;
  std::unique_ptr<Area> area_;
};

TEST_F(PairWipeTest, NoFreedBufferHoldsTheCode) {
  const std::string body = "{}";
  web::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", "application/json");
  web::StringBody b(body);
  r.body = &b;
  r.content_length = static_cast<int64_t>(body.size());
  web::ResponseRecorder w;
  Arm();
  area_->ServePair(w, r);
  Disarm();
  ASSERT_FALSE(g_freed.overflow.load()) << "the copies outgrew their arena";
  ASSERT_EQ(w.status(), 200) << w.body();

  // The forms of the code the reply carried.
  auto reply = json::Parse(w.body());
  ASSERT_TRUE(reply.has_value()) << w.body();
  const std::string manual = (*reply)["manual"].get<std::string>();
  const std::string image = (*reply)["image"].get<std::string>();
  ASSERT_TRUE(manual.starts_with("TOLV-")) << manual;
  auto text = base::Base64Decode(std::string_view(manual).substr(5), base::Base64Alphabet::RawURL);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->starts_with("TOLV1:{")) << *text;
  auto code = json::Parse(std::string_view(*text).substr(6));
  ASSERT_TRUE(code.has_value()) << *text;
  const std::string token = (*code)["t"].get<std::string>();
  const std::string seed = (*code)["s"].get<std::string>();
  constexpr std::string_view kDataURL = "data:image/png;base64,";
  ASSERT_TRUE(image.starts_with(kDataURL));
  const std::string png_text = image.substr(kDataURL.size());
  auto png = base::Base64Decode(png_text, base::Base64Alphabet::Std);
  ASSERT_TRUE(png.has_value());
  const std::span<const uint8_t> png_bytes(reinterpret_cast<const uint8_t*>(png->data()),
                                           png->size());
  auto pixels = imaging::DecodeRGBA(png_bytes);
  ASSERT_TRUE(pixels.has_value()) << pixels.error().message();
  const size_t row = static_cast<size_t>(pixels->width) * 4;
  const std::string middle_row(
      reinterpret_cast<const char*>(pixels->rgba.data()) + row * (pixels->height / 2), row);

  // The QR encoder keeps a copy of the text it encodes and frees it as it
  // is, out of reach: the text's own needles are looked for in what C++
  // code freed only.
  const std::vector<Needle> needles = {
      {"the text form", text->substr(0, 48), false},
      {"the code's seed", seed, false},
      {"the code's client token in its JSON", "\"t\":\"" + token.substr(0, 16), false},
      {"the manual form", manual.substr(0, 48)},
      {"the manual form's middle", manual.substr(manual.size() / 2, 48)},
      {"the image's data URL", image.substr(0, 160)},
      {"the image's Base64", png_text.substr(png_text.size() / 2, 64)},
      {"the PNG", png->substr(png->size() / 2, 64)},
      {"the pixels", middle_row},
  };
  const std::vector<size_t> hits = Hits(needles);
  for (size_t i = 0; i < needles.size(); ++i)
    EXPECT_EQ(hits[i], 0u) << needles[i].name << " was left in freed memory";

  // The search itself finds what is left there: a copy of the manual form
  // and of the pixels freed by C++ code, and a PNG freed by C code.
  Arm();
  {
    std::string copy = manual;
    std::vector<uint8_t> copied(pixels->rgba);
    EXPECT_EQ(copy.size() + copied.size(), manual.size() + pixels->rgba.size());
    void* c_copy = std::malloc(png->size());
    ASSERT_NE(c_copy, nullptr);
    std::memcpy(c_copy, png->data(), png->size());
    asm volatile("" : : "g"(c_copy) : "memory");  // kept, written and freed as written
    std::free(c_copy);
  }
  Disarm();
  const std::vector<size_t> control = Hits({{"manual", manual.substr(0, 48)},
                                            {"pixels", middle_row},
                                            {"png", png->substr(png->size() / 2, 64)}});
  EXPECT_GE(control[0], 1u);
  EXPECT_GE(control[1], 1u);
  if (SeeCFrees()) EXPECT_GE(control[2], 1u);
}

}  // namespace
}  // namespace tolv::browser::phone
