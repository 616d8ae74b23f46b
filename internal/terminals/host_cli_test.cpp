#include "internal/terminals/host_cli.h"

#include <gtest/gtest.h>

namespace tolv::terminals {
namespace {

// The label's value is fixed: command lines started by an older service
// show proofs made with it.
TEST(HostCLIProof, TestVector) {
  EXPECT_EQ(HostCLIProof("controller-token"),
            "d44a1fda90b7d186a6ade9c237e802b05b14a7283f142104fec78d9cab264eec");
  EXPECT_NE(HostCLIProof("other-token"), HostCLIProof("controller-token"));
}

}  // namespace
}  // namespace tolv::terminals
