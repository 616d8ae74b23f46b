// How the safety check's log lines print their values: an error as its text
// ("<nil>" for none), a record with its field names and values, and the
// gate's counters.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/network/gate/client.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::safety {

inline std::string ErrorText(const base::Error& e) { return e ? e.message() : "<nil>"; }

// A record with its field names: its compact JSON form.
template <class T>
std::string RecordText(const T& record) {
  base::Result<std::string> text = json::Encode(record);
  return text ? *text : std::string("{}");
}

std::string CountersText(const gate::GateCounters& c);

}  // namespace tolv::network::safety
