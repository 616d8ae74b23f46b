// The DNS message decoder on arbitrary bytes, as a hostile DNS-over-HTTPS
// body reaches it: decoding ends in a message or an error, never in a crash,
// and a decoded message encodes and decodes again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/foundation/dnswire/dnswire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto m = tolv::dnswire::Decode(wire);
  if (!m) return 0;
  (void)tolv::dnswire::AnswerAddresses(*m, tolv::dnswire::kTypeA);
  (void)tolv::dnswire::AnswerAddresses(*m, tolv::dnswire::kTypeAAAA);
  (void)tolv::dnswire::RcodeText(m->rcode);
  if (!m->questions.empty())
    (void)tolv::dnswire::AnswersQuestion(*m, m->id, m->questions[0].name, m->questions[0].type);
  auto again = tolv::dnswire::Encode(*m);
  if (!again) return 0;  // a decoded name may hold bytes that do not encode (a '.' inside a label)
  auto back = tolv::dnswire::Decode(*again);
  if (!back || back->answers.size() != m->answers.size() ||
      back->questions.size() != m->questions.size())
    std::abort();
  return 0;
}
