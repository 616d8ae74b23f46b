// The record reader on arbitrary text: strict and lenient decoding of a
// record with nested, optional, list, map, byte and raw fields must end in a
// value or an error, never in a crash, and whatever decodes must write back
// out and read again the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace {

struct Inner {
  std::string name;
  double ratio = 0;
  bool on = false;
};
constexpr auto JsonFields(const Inner*) {
  using tolv::json::Field;
  return tolv::json::Fields(Field("name", &Inner::name), Field("ratio", &Inner::ratio),
                            Field("on", &Inner::on, tolv::json::OmitEmpty));
}

struct Record {
  std::string id;
  int64_t count = 0;
  uint16_t port = 0;
  std::optional<int32_t> level;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> sizes;
  tolv::json::Bytes blob;
  tolv::json::Raw extra;
  tolv::json::Value any;
  std::unique_ptr<Inner> inner;
  std::vector<Inner> items;
};
constexpr auto JsonFields(const Record*) {
  using tolv::json::Field;
  using tolv::json::OmitEmpty;
  return tolv::json::Fields(
      Field("id", &Record::id), Field("count", &Record::count), Field("port", &Record::port),
      Field("level", &Record::level, OmitEmpty), Field("tags", &Record::tags),
      Field("sizes", &Record::sizes), Field("blob", &Record::blob, OmitEmpty),
      Field("extra", &Record::extra, OmitEmpty), Field("any", &Record::any, OmitEmpty),
      Field("inner", &Record::inner, OmitEmpty), Field("items", &Record::items));
}

void RoundTrip(const Record& r, bool strict) {
  auto text = tolv::json::Encode(r);
  if (!text) return;  // NaN and friends cannot be written; that is an error value
  Record again;
  tolv::base::Error err =
      strict ? tolv::json::DecodeStrict(*text, again) : tolv::json::DecodeLenient(*text, again);
  if (err) std::abort();  // what we wrote must read back
  auto text2 = tolv::json::Encode(again);
  if (!text2 || *text2 != *text) std::abort();  // and write the same bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    Record r;
    if (!tolv::json::DecodeStrict(text, r, {.max_bytes = 1 << 20})) RoundTrip(r, true);
  }
  {
    Record r;
    if (!tolv::json::DecodeLenient(text, r)) RoundTrip(r, false);
  }
  {
    std::vector<Record> list;
    (void)tolv::json::DecodeLenient(text, list);
  }
  if (auto v = tolv::json::Parse(text)) (void)tolv::json::Write(*v, size % 2 == 0);
  return 0;
}
