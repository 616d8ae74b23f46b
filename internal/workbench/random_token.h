// Random tokens: the secrets and identifiers the service makes.
#pragma once

#include <string>

namespace tolv::workbench {

// 32 bytes from the kernel's cryptographic random source as 64 lower-case
// hexadecimal digits. A failing random source ends the process: nothing the
// service could do next would be safe without it.
std::string RandomToken();

}  // namespace tolv::workbench
