// stewardctl: the operator's window on appsteward, in the configuration client's role. It
// submits and deletes instance configs and shows what the agents publish.
//
//   stewardctl [--json] apply FILE|-      check an AppInstanceConfig and submit it
//   stewardctl delete UUID                 delete an instance's config
//   stewardctl [--json] list               one line per instance
//   stewardctl [--json] show UUID          status, images, EIDs, networks, domain
//   stewardctl watch [UUID] [--until running|stopped|installed|gone] [--timeout SECONDS]
//   stewardctl [--json] eids               every EID keymint published
//
// Exit status: 0 ok, 1 not found or failed, 2 usage.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devkit/ctlrecords.h"
#include "devkit/ctlview.h"
#include "types/recordfile.h"

namespace {

using namespace devkit::ctl;

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

const char* kUsageText =
    "usage: stewardctl [--json] COMMAND\n"
    "  apply FILE|-       check an AppInstanceConfig (JSON) and submit it\n"
    "  delete UUID        delete an instance's config (appsteward then takes it apart)\n"
    "  list               one line per instance: UUID, name, state, activated, images, error\n"
    "  show UUID          status, images, EIDs, networks and domain of one instance\n"
    "  watch [UUID] [--until running|stopped|installed|gone] [--timeout SECONDS]\n"
    "                     a live view, redrawn as the status files change\n"
    "  eids               every EID that keymint published\n"
    "  --json             machine-readable output for list, show and eids\n"
    "exit status: 0 ok, 1 not found or failed, 2 usage\n";

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "stewardctl: %s\n", problem.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "stewardctl: %s\n", message.c_str());
  return kFailed;
}

// The canonical UUID text of an argument, or nullopt.
std::optional<std::string> uuidArg(const std::string& arg) {
  types::Result<types::Uuid> u = types::ParseUuid(arg);
  if (!u) return std::nullopt;
  return u->String();
}

int apply(const std::string& file) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    types::Result<std::string> read = types::ReadRecordFile(file);
    if (!read) return fail(read.error().text);
    text = std::move(*read);
  }
  std::string source = file == "-" ? "standard input" : file;
  types::AppInstanceConfig config;
  if (types::Status s = config.DecodeJson(text); !s) {
    return fail(source + ": not a valid AppInstanceConfig: " + s.error().text);
  }
  std::vector<std::string> problems = CheckConfig(config);
  if (!problems.empty()) {
    std::string all = source + ": the config cannot be served:";
    for (const auto& p : problems) all += "\n  " + p;
    return fail(all);
  }
  types::Result<std::string> done = SubmitConfig(config);
  if (!done) return fail(done.error().text);
  std::printf("%s %s version %s\n", done->c_str(), config.UUIDandVersion.UUID.String().c_str(),
              config.UUIDandVersion.Version.c_str());
  return kOk;
}

int deleteInstance(const std::string& uuid) {
  types::Status s = DeleteConfig(uuid);
  if (!s) return fail(s.error().text);
  std::printf("deleted %s\n", uuid.c_str());
  return kOk;
}

int show(const std::string& uuid, bool json) {
  std::optional<Instance> inst = ReadInstance(uuid);
  if (!inst) return fail("no instance " + uuid);
  std::fputs((json ? ShowJson(*inst) : ShowText(*inst)).c_str(), stdout);
  return kOk;
}

// Whether the watched instance has reached what --until asks for; `failed` when it cannot.
bool reached(const std::string& until, const std::optional<Instance>& inst, bool& failed) {
  failed = false;
  if (until == "gone") return !inst;
  if (!inst || !inst->status) return false;
  const types::AppInstanceStatus& s = *inst->status;
  if (s.State == types::SwStateFailed) failed = true;
  if (until == "running") return s.Activated;
  if (until == "installed") return s.State >= types::SwStateInstalled;
  if (until == "stopped") return s.State >= types::SwStateInstalled && !s.Activated;
  return false;
}

int watchView(const std::optional<std::string>& uuid, const std::string& until, double timeoutSeconds) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return fail(std::string("inotify: ") + std::strerror(errno));
  const uint32_t mask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
  for (const std::string& dir : {kStatusDir, kConfigDir}) {
    if (inotify_add_watch(fd, dir.c_str(), mask) < 0) {
      return fail("cannot watch " + dir + ": " + std::strerror(errno) + " (is appsteward running?)");
    }
  }
  // The networks and the domain, where their agents run.
  for (const std::string& dir : {kNetweaverStatusDir, kVmrunnerStatusDir}) inotify_add_watch(fd, dir.c_str(), mask);
  const bool tty = isatty(STDOUT_FILENO) == 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  std::map<std::string, std::string> shown;  // uuid -> progress line last printed
  for (;;) {
    std::vector<Instance> instances;
    std::optional<Instance> one;
    if (uuid) {
      one = ReadInstance(*uuid);
      if (one) instances.push_back(*one);
    } else {
      instances = ReadInstances();
    }
    std::map<std::string, std::string> now;
    for (const Instance& inst : instances) now[inst.uuid] = ProgressLine(inst);
    if (uuid && !one) now[*uuid] = *uuid + ": gone";
    if (tty) {
      std::string screen = "\033[H\033[2J";
      for (const auto& [u, line] : now) screen += line + "\n";
      if (now.empty()) screen += "(no instances)\n";
      std::fputs(screen.c_str(), stdout);
    } else {
      for (const auto& [u, line] : now) {
        if (shown[u] != line) std::printf("%s\n", line.c_str());
      }
    }
    std::fflush(stdout);
    shown = now;
    if (!until.empty()) {
      bool failed = false;
      if (reached(until, one, failed)) return kOk;
      if (failed) return fail("instance " + *uuid + " failed: " + FirstLine(one->status->Error));
    }
    int waitMs = -1;
    if (timeoutSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("timed out" + (until.empty() ? "" : " waiting for " + until));
      waitMs = static_cast<int>(left.count());
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0) {
      char buf[8192];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string until;
  double timeout = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--until" || a == "--timeout") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      std::string v = argv[++i];
      if (a == "--until") {
        if (v != "running" && v != "stopped" && v != "installed" && v != "gone") return usage("unknown --until " + v);
        until = v;
      } else {
        char* end = nullptr;
        timeout = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || timeout <= 0) return usage("--timeout needs a positive number of seconds");
      }
    } else if (a == "-v" || a == "--version") {
      std::printf("%s: %s\n", argv[0], BUILD_VERSION);
      return kOk;
    } else if (a == "-h" || a == "--help" || a == "help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage("no command given");
  const std::string& cmd = args[0];
  auto wantArgs = [&](size_t n) { return args.size() == n + 1; };
  if ((cmd != "watch") && !until.empty()) return usage("--until belongs to watch");
  if (cmd == "apply") {
    if (!wantArgs(1)) return usage("apply needs one FILE (or - for standard input)");
    return apply(args[1]);
  }
  if (cmd == "delete" || cmd == "show") {
    if (!wantArgs(1)) return usage(cmd + " needs one UUID");
    std::optional<std::string> uuid = uuidArg(args[1]);
    if (!uuid) return usage("\"" + args[1] + "\" is not a UUID");
    return cmd == "delete" ? deleteInstance(*uuid) : show(*uuid, json);
  }
  if (cmd == "list") {
    if (!wantArgs(0)) return usage("list takes no arguments");
    std::vector<Instance> instances = ReadInstances();
    std::fputs((json ? ListJson(instances) : ListTable(instances)).c_str(), stdout);
    return kOk;
  }
  if (cmd == "eids") {
    if (!wantArgs(0)) return usage("eids takes no arguments");
    std::vector<types::EIDStatus> eids = ReadEids();
    std::fputs((json ? EidJson(eids) : EidTable(eids)).c_str(), stdout);
    return kOk;
  }
  if (cmd == "watch") {
    if (args.size() > 2) return usage("watch takes at most one UUID");
    std::optional<std::string> uuid;
    if (args.size() == 2) {
      uuid = uuidArg(args[1]);
      if (!uuid) return usage("\"" + args[1] + "\" is not a UUID");
    }
    if (!until.empty() && !uuid) return usage("--until needs a UUID");
    return watchView(uuid, until, timeout);
  }
  return usage("unknown command " + cmd);
}
