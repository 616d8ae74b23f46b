/*
 * Rethrows the exception in flight to read its text, and turns the calling thread's return
 * addresses into lines.
 */
#include "internal/foundation/base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace tolv::base {

namespace {

// The name of the exception in flight, demangled.
std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type->name();
  // The demangler allocates with malloc; out already holds a copy, and free accepts null.
  std::free(name);
  return out;
}

}  // namespace

std::string CurrentPanicValue() {
  try {
    // With no exception being handled, this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception of type " + CurrentExceptionType();
  }
}

std::string CurrentStack() {
  // Deeper stacks are cut to the 64 innermost frames.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (n <= 0) return "";
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    // Without symbols, for example when memory ran out, the raw address is printed.
    if (symbols != nullptr && symbols[i] != nullptr) {
      out.append(symbols[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out.append(buf);
    }
    out.push_back('\n');
  }
  // The strings share one block with the array, so a single free releases both.
  std::free(symbols);
  return out;
}

}  // namespace tolv::base
