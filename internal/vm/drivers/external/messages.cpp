/*
 * Reaches the file descriptor through a generated message, so calling it links the generated code
 * in.
 */
#include "internal/vm/drivers/external/messages.h"

#include "internal/vm/drivers/external/driver.pb.h"

namespace tolv::vm::drivers::external {

const google::protobuf::FileDescriptor* Registered() { return BootScriptsResponse::descriptor()->file(); }

}  // namespace tolv::vm::drivers::external
