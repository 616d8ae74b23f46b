// The part of the PDF cleaner that talks to qpdf. It is compiled as C++17:
// qpdf 11's headers do not build under clang in C++20 and later (a vector of
// an incomplete type), and the fuzz targets are built with clang. So this
// interface uses no type of our own; pdf.cpp connects it to the cleaner
// contract.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace tolv::files::metaclean::detail::qpdfclean {

// A hook's answer.
enum class Verdict {
  kKeep,     // nothing to change
  kReplace,  // the data was replaced in place
  kRefuse,   // the document cannot be cleaned; the hook kept its reason
};

struct Hooks {
  // An XMP packet, decoded: blank its regional content in place.
  std::function<Verdict(std::string& packet)> scrub_xmp;
  // The raw data of a stream whose only filter is /DCTDecode: clean it as a
  // JPEG file in place.
  std::function<Verdict(std::string& jpeg)> clean_jpeg;
  // Whether an entry of the information dictionary goes: its key without
  // the slash, and its text when the value is a string (else null).
  std::function<bool(const std::string& key, const std::string* text)> drop_info_entry;
  // Receives the written document; false stops writing.
  std::function<bool(const char* data, size_t n)> write;
};

enum class Outcome {
  kUnchanged,
  kChanged,
  kRefused,      // `why` says what was refused
  kHookRefused,  // a hook refused; its reason is its own
  kWriteFailed,  // the write hook failed
};

// Reads the document from `file` (which it closes) or else from the bytes,
// cleans it through the hooks, and writes it when something changed.
// Every qpdf failure is caught and refused.
Outcome Clean(FILE* file, const char* data, size_t size, const Hooks& hooks, std::string* why);

}  // namespace tolv::files::metaclean::detail::qpdfclean
