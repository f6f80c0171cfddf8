// The programs' command lines.
#include "types/commandline.h"

#include <cstdio>
#include <string>

namespace types {

// Turns the words after the program name into one of three outcomes: run on, end with 0 after
// printing, or end with a usage error. AgentCommandLine reads the words from left to right; help
// and mistakes end it at once, while the version request is only noted and answered after the last
// word. UsageError builds the two-line complaint and its status for this parser and for other
// callers.
constexpr int kUsageStatus = 2;

int UsageError(std::string_view program, std::string_view problem, std::string_view command) {
  std::string text = std::string(program) + ": " + std::string(problem) + "\nTry '" + std::string(program) + " " +
                     (command.empty() ? "" : std::string(command) + " ") + "--help'.\n";
  std::fputs(text.c_str(), stderr);
  return kUsageStatus;
}

namespace {

// Compares whole words, so "--placeholder=true" does not match "--placeholder" and ends as an
// unknown option.
const AgentFlag* findFlag(const AgentUsage& usage, std::string_view arg) {
  for (const AgentFlag& f : usage.flags) {
    if (f.name == arg) return &f;
  }
  return nullptr;
}

}  // namespace

std::optional<int> AgentCommandLine(int argc, char** argv, const AgentUsage& usage) {
  const std::string program(usage.program);
  // The last version word wins: "-v -v=false" runs the program. "-v extra" is an error, because
  // the version line waits for the loop to end.
  bool version = false, options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-v" || arg == "--v" || arg == "--version" || arg == "-v=true")) {
      version = true;
    } else if (options && arg == "-v=false") {
      version = false;
    } else if (const AgentFlag* flag = options ? findFlag(usage, arg) : nullptr) {
      *flag->set = true;
    } else if (options && (arg == "-h" || arg == "--help")) {
      std::string flags, flagHelp;
      for (const AgentFlag& f : usage.flags) {
        flags += " [" + std::string(f.name) + "]";
        flagHelp += "  " + std::string(f.name) + "\n      " + std::string(f.help) + "\n";
      }
      std::string text = "usage: " + program + " [--help] [--version]" + flags + "\n" + std::string(usage.about) +
                         "\noptions:\n"
                         "  -v, --version  print the invocation path and the build version, then exit\n"
                         "  -h, --help     print this help, then exit\n" +
                         flagHelp + "See " + program + "(8).\n";
      std::fputs(text.c_str(), stdout);
      return 0;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has size 1, so it is reported below as an argument, as is each word after "--".
      return UsageError(program, "unknown option " + std::string(arg));
    } else {
      return UsageError(program, "unexpected argument " + std::string(arg) + " (" + program + " takes none)");
    }
  }
  if (!version) return std::nullopt;
  // The precision carries the length because a string_view need not end in a zero byte.
  std::printf("%s: %.*s\n", argc > 0 ? argv[0] : program.c_str(), static_cast<int>(usage.version.size()),
              usage.version.data());
  return 0;
}

}  // namespace types
