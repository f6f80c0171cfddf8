// appsteward: the application-instance agent.
#include "appsteward/appsteward.h"
#include "types/commandline.h"

int main(int argc, char** argv) {
  const types::AgentUsage usage{"appsteward",
                                "Drives each application instance through image fetch, image check, identity,\n"
                                "networks and domain, through the config and status files of its sibling agents.",
                                BUILD_VERSION};
  if (std::optional<int> ended = types::AgentCommandLine(argc, argv, usage)) return *ended;
  return appsteward::Main();
}
