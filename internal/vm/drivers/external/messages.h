// The external VM driver messages (driver.proto), compiled with protoc. The
// generated types register themselves with the protocol-buffer runtime when
// the program starts; Registered() makes sure this package is linked in and
// answers the file's descriptor.
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace tolv::vm::drivers::external {

const google::protobuf::FileDescriptor* Registered();

}  // namespace tolv::vm::drivers::external
