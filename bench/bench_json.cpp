// Records per second through the codec, both directions.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "internal/foundation/json/codec.h"

namespace {

// Times a JSON codec on two samples, a flat event and a profile with nested hosts, labels and
// tags. Each type has a JsonFields overload that ties JSON names to members, and the codec works
// from these tables. The templates BM_Encode and BM_Decode hold the timed loops for both samples,
// while indented output and parsing without a target type have loops of their own. Samples and
// input texts are made before the loops start.
struct Event {
  std::string time;
  std::string level;
  std::string source;
  std::string message;
  int64_t pid = 0;
};
// The unnamed pointer carries no data; its type alone selects the overload. A new member needs an
// entry here as well as in the struct.
constexpr auto JsonFields(const Event*) {
  using tolv::json::Field;
  return tolv::json::Fields(Field("time", &Event::time), Field("level", &Event::level),
                            Field("source", &Event::source), Field("message", &Event::message),
                            Field("pid", &Event::pid));
}

struct Host {
  std::string name;
  int port = 0;
  bool pinned = false;
};
constexpr auto JsonFields(const Host*) {
  using tolv::json::Field;
  return tolv::json::Fields(Field("name", &Host::name), Field("port", &Host::port),
                            Field("pinned", &Host::pinned, tolv::json::OmitEmpty));
}

struct Profile {
  std::string id;
  std::vector<Host> hosts;
  std::map<std::string, std::string> labels;
  std::vector<std::string> tags;
  double score = 0;
};
constexpr auto JsonFields(const Profile*) {
  using tolv::json::Field;
  return tolv::json::Fields(Field("id", &Profile::id), Field("hosts", &Profile::hosts),
                            Field("labels", &Profile::labels), Field("tags", &Profile::tags),
                            Field("score", &Profile::score, tolv::json::OmitEmpty));
}

// The values are matched to the members by position, so reordering the four strings in Event would
// silently mix them up.
Event MakeEvent() {
  return {"2026-12-17T07:44:34.512Z", "info", "api", "request served in 12ms for /api/hosts",
          41234};
}

Profile MakeProfile() {
  Profile p;
  p.id = "remote-7f3a";
  // Both values of pinned occur, so its OmitEmpty option meets a set and an unset field.
  p.hosts = {{"alpha.example", 22, true}, {"beta.example", 2222, false}, {"gamma", 22, true}};
  p.labels = {{"region", "eu-west"}, {"owner", "dev"}, {"tier", "standard"}, {"zone", "b"}};
  p.tags = {"ssh", "linux", "x86-64"};
  p.score = 0.875;
  return p;
}

template <class T>
void BM_Encode(benchmark::State& state, T value) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tolv::json::Encode(value);
    // Adds up the real output sizes, so the byte rate refers to the JSON text and not to the size
    // of the structs.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <class T>
void BM_Decode(benchmark::State& state, T value) {
  std::string text = *tolv::json::Encode(value);
  for (auto _ : state) {
    // A fresh object in each round keeps earlier elements and capacity from helping the next
    // decode. Its construction and destruction are part of the time.
    T back;
    auto err = tolv::json::DecodeStrict(text, back);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_EncodeEvent(benchmark::State& s) { BM_Encode(s, MakeEvent()); }
void BM_DecodeEvent(benchmark::State& s) { BM_Decode(s, MakeEvent()); }
void BM_EncodeProfile(benchmark::State& s) { BM_Encode(s, MakeProfile()); }
void BM_DecodeProfile(benchmark::State& s) { BM_Decode(s, MakeProfile()); }
void BM_EncodeProfileIndented(benchmark::State& s) {
  Profile p = MakeProfile();
  for (auto _ : s) {
    auto out = tolv::json::EncodeIndented(p);
    benchmark::DoNotOptimize(out);
  }
  s.SetItemsProcessed(s.iterations());
}
// Reads the same text as BM_DecodeProfile but gives the codec no target type, so the two results
// can be compared directly.
void BM_ParseProfileValue(benchmark::State& s) {
  std::string text = *tolv::json::Encode(MakeProfile());
  for (auto _ : s) {
    auto v = tolv::json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  s.SetItemsProcessed(s.iterations());
}

BENCHMARK(BM_EncodeEvent);
BENCHMARK(BM_DecodeEvent);
BENCHMARK(BM_EncodeProfile);
BENCHMARK(BM_DecodeProfile);
BENCHMARK(BM_EncodeProfileIndented);
BENCHMARK(BM_ParseProfileValue);

}  // namespace
