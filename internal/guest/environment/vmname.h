// Names of the environment's VM instances. An instance folder lives in the
// vuvu home and holds the SSH socket, so the name must keep the socket path
// within its budget: the name is a readable base made from the folder it is
// named after, a hyphen and eight hexadecimal digits of that folder's hash,
// cut to fit the budget that the home's own length leaves.
#pragma once

#include <string>
#include <string_view>

namespace tolv::guest::environment::vmname {

// The budget for an instance name's length in bytes; 0 means 76.
struct Limit {
  int bytes = 0;

  // The instance name for a host folder path.
  std::string Name(std::string_view path) const;
  // base followed by suffix, the base cut so that the whole fits.
  std::string fit(std::string_view base, std::string_view suffix) const;
};

// The budget that a vuvu home leaves: 80 minus the home's measured length,
// between 1 and 76. Unless physical is set, the home is measured with its
// links resolved (through its nearest existing ancestor).
Limit HomeLimit(std::string_view home, bool physical);

// The readable base of a path's last element: ASCII letters and digits
// kept, every run of other bytes one "-". With a positive cut the result is
// cut to that length and trimmed of "-" at both ends; with 0 one leading and
// one trailing "-" are dropped.
std::string base(std::string_view path, int cut);

// The last element of a slash path: "" for "", "/" when only slashes.
std::string basename(std::string_view path);

}  // namespace tolv::guest::environment::vmname
