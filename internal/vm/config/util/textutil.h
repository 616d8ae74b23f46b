// Texts with variable references, as the VM layer's templates write them:
// "/home/{{.User}}.guest", "{{.Dir}}/sock/{{.Param.name}}". A reference is
// "{{", optional "-" and spaces, a dotted path of names, spaces, optional
// "-" and "}}" (a "-" trims the white space on its side). Any other action
// fails to parse. A name that the data does not hold fails the execution;
// a missing key of a map prints "<no value>".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::textutil {

// The data of a template: texts and maps of texts by name.
using TemplateValue = std::variant<std::string, std::map<std::string, std::string>>;
using TemplateData = std::map<std::string, TemplateValue>;

// A parsed template.
class Template {
 public:
  // Parses the text; a syntax error or an action other than a reference
  // fails.
  static base::Result<Template> Parse(std::string_view text);
  // Runs the template on the data; no partial output on failure.
  base::Result<std::string> Execute(const TemplateData& data) const;

 private:
  struct Piece {
    std::string literal;
    std::vector<std::string> path;
    size_t line = 1;
  };
  std::vector<Piece> pieces_;
  std::string tail_;
};

// Parse, then Execute.
base::Result<std::string> ExecuteTemplate(std::string_view text, const TemplateData& data);

// Every non-empty line of text with the prefix in front; empty lines and a
// final line feed stay as they were.
std::string PrefixString(std::string_view prefix, std::string_view text);
std::string IndentString(size_t count, std::string_view text);

}  // namespace tolv::vm::config::textutil
