// A test program: replaces each record file named on its command line, as the agents do, with
// the content "{}". Exits 1 naming the first failure.
#include <cstdio>

#include "types/recordfile.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    types::Status s = types::WriteFileAtomic(argv[i], "{}", "recordwriter", 0644);
    if (!s) {
      std::fprintf(stderr, "recordwriter: %s\n", s.error().text.c_str());
      return 1;
    }
  }
  return 0;
}
