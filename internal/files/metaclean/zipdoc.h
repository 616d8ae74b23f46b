// Pieces of the zip document cleaner that tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolv::files::metaclean::detail {

// A property part replaced by its empty root element: the part must be one
// well-formed XML document whose root has the local name `root`
// ("coreProperties", "Properties" or "document-meta"). Nothing on failure.
std::optional<std::string> ClearXMLRoot(std::string_view xml, std::string_view root);

}  // namespace tolv::files::metaclean::detail
