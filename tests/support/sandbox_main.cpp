// GoogleTest main for tests of code with fixed paths: enters the private namespace first.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/sandbox.h"

int main(int argc, char** argv) {
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
