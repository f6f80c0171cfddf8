// keymint's entry point.
#include "keymint/keymint.h"
#include "types/commandline.h"

int main(int argc, char** argv) {
  const types::AgentUsage usage{"keymint",
                                "Answers each EID config with an EID status: a P-256 key pair, a self-signed\n"
                                "certificate, a hash-derived IPv6 EID and a signature over it.",
                                BUILD_VERSION};
  // A value means the command line has already settled the run: it becomes the exit status, and no
  // start-up step happens.
  if (std::optional<int> ended = types::AgentCommandLine(argc, argv, usage)) return *ended;
  // Returns 1 if the serving loop ever ends.
  return keymint::Main();
}
