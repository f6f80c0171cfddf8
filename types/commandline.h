// The command line of every program, in one style: `--help` prints the usage to standard output
// and ends with 0, `--version` (and -v) prints "<invocation path>: <version>" and ends with 0,
// `--` ends the options, and a mistake prints one line saying what is wrong and one hint line,
// "Try 'PROGRAM --help'.", and ends with 2.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace types {

// Prints "PROGRAM: <problem>" and the hint (naming `command` when given: "Try 'stewardctl
// apply --help'.") to standard error; gives the usage exit status, 2.
int UsageError(std::string_view program, std::string_view problem, std::string_view command = "");

// An option of one agent's own, without a value: given, it sets `*set`.
struct AgentFlag {
  std::string_view name;  // "--placeholder"
  std::string_view help;
  bool* set;
};

// What an agent's --help shows.
struct AgentUsage {
  std::string_view program;  // "appsteward"
  std::string_view about;    // one or two lines on what it does
  std::string_view version;  // the build version text
  std::vector<AgentFlag> flags = {};
};

// The command line of an agent, which takes no arguments but its own flags: -v, --v and --version (also -v=true;
// -v=false takes the flag back) print the version line, -h and --help the usage. Gives the exit
// status when the program is to end, nullopt when it is to run.
std::optional<int> AgentCommandLine(int argc, char** argv, const AgentUsage& usage);

}  // namespace types
