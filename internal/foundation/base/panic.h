// Describing a fault (an exception that reached a task or handler boundary)
// for the event log: its value and the stack of the thread that caught it.
#pragma once

#include <string>

namespace tolv::base {

// The exception in flight, as text: what() of a standard exception,
// otherwise "exception of type <demangled type>". Call it only inside a
// catch block.
std::string CurrentPanicValue();

// The stack of the calling thread, one frame a line.
std::string CurrentStack();

}  // namespace tolv::base
