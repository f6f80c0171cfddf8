// stewardctl: the operator's window on appsteward, in the configuration client's role. It
// submits and deletes instance configs and shows what the agents publish; `stewardctl help`
// lists the commands and `stewardctl COMMAND --help` explains one with an example.
//
// Exit status: 0 ok, 1 not found or failed, 2 usage.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devkit/ctlexample.h"
#include "devkit/ctlkeys.h"
#include "devkit/ctlrecords.h"
#include "devkit/ctlview.h"
#include "types/json.h"
#include "types/recordfile.h"

namespace {

using namespace devkit::ctl;

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// One command: what it takes, what it does, an example, and the options it accepts.
struct Command {
  std::string name, synopsis, about, example;
  std::set<std::string> options;
};

const std::vector<Command> kCommands{
    {"apply",
     "apply [--dry-run] [--allow-unknown] FILE|-",
     "Checks an AppInstanceConfig (JSON; whole lines starting with // are comments) and submits it to\n"
     "appsteward. Keys the config does not know are refused (--allow-unknown lets them through), and so\n"
     "is a change appsteward would refuse. --dry-run checks and prints what would be written.",
     "stewardctl example > web.json; stewardctl apply --dry-run web.json; stewardctl apply web.json",
     {"--dry-run", "--allow-unknown"}},
    {"diff",
     "diff [--allow-unknown] FILE|-",
     "Checks the config as apply does and shows, field by field, what applying it would change\n"
     "against the config appsteward holds now.",
     "stewardctl diff web.json",
     {"--allow-unknown"}},
    {"delete",
     "delete INSTANCE",
     "Deletes an instance's config; appsteward then takes the instance apart.",
     "stewardctl delete web",
     {}},
    {"list",
     "list [--json]",
     "One line per instance: UUID, name, version, state, activated, images and the error in short.",
     "stewardctl list",
     {"--json"}},
    {"show",
     "show [--json] INSTANCE",
     "Status, the whole error, images, EIDs, networks and domain of one instance.",
     "stewardctl show web",
     {"--json"}},
    {"watch",
     "watch [INSTANCE] [--until running|stopped|installed|gone] [--timeout SECONDS]",
     "A live view, redrawn as the status files change. With --until it ends when the instance's\n"
     "status for its current config version reaches that state (exit 0), fails (exit 1), or the\n"
     "timeout passes (exit 1).",
     "stewardctl watch web --until running --timeout 60",
     {"--until", "--timeout"}},
    {"eids", "eids [--json]", "Every EID that keymint published.", "stewardctl eids", {"--json"}},
    {"example",
     "example [--image FILE]",
     "Prints a commented minimal instance config to start from. With --image, its image is the\n"
     "local file FILE (a file:// URL and the file's SHA-256), so that it applies and runs as printed.",
     "stewardctl example --image disk.img | stewardctl apply -",
     {"--image"}},
    {"help", "help [COMMAND]", "Lists the commands, or explains one.", "stewardctl help apply", {}},
};

const char* kIntro =
    "usage: stewardctl COMMAND [OPTIONS] [ARGS]\n"
    "INSTANCE is a UUID, a DisplayName, or a prefix of one instance's UUID.\n"
    "commands:\n";
const char* kExitText = "exit status: 0 ok, 1 not found or failed, 2 usage\n";

const Command* findCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string helpText() {
  std::string text = kIntro;
  for (const Command& c : kCommands) text += "  " + c.synopsis + "\n";
  text += "Run 'stewardctl COMMAND --help' for one command, with an example.\n";
  return text + kExitText;
}

std::string helpText(const Command& c) {
  return "usage: stewardctl " + c.synopsis + "\n" + c.about + "\nexample:\n  " + c.example + "\n" + kExitText;
}

// A usage error: the problem and one line on where to find help.
int usage(const std::string& problem, const std::string& command = "") {
  std::fprintf(stderr, "stewardctl: %s\n", Printable(problem).c_str());
  std::fprintf(stderr, "Try 'stewardctl %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
  return kUsage;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "stewardctl: %s\n", Printable(message, true).c_str());
  return kFailed;
}

// ---- apply, diff -------------------------------------------------------------------------

// The whole input, read from `fd` up to the agents' bound on record files.
types::Result<std::string> readBounded(int fd, const std::string& source) {
  std::string text;
  size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return types::Error{types::SysErrorText("read", source, errno)};
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total <= types::kMaxRecordFileSize) text.append(buf, static_cast<size_t>(n));
  }
  if (total > types::kMaxRecordFileSize) {
    return types::Error{source + " holds " + std::to_string(total) + " bytes, " +
                        std::to_string(total - types::kMaxRecordFileSize) + " more than the agents read of a record (" +
                        std::to_string(types::kMaxRecordFileSize) + " bytes)"};
  }
  return text;
}

types::Result<std::string> readInput(const std::string& file) {
  if (file == "-") return readBounded(STDIN_FILENO, "standard input");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return types::Error{types::SysErrorText("open", file, errno)};
  types::Result<std::string> text = readBounded(fd, file);
  ::close(fd);
  return text;
}

// Whole lines whose first characters are // are comments (JSON strings never span lines).
std::string withoutComments(std::string text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    size_t first = text.find_first_not_of(" \t\r", pos);
    if (first != std::string::npos && first + 1 < end && text.compare(first, 2, "//") == 0) {
      for (size_t i = first; i < end; ++i) text[i] = ' ';
    }
    pos = end + 1;
  }
  return text;
}

// The config of FILE, checked: it decodes, has no unknown keys (unless allowed) and can be served.
types::Result<types::AppInstanceConfig> loadConfig(const std::string& file, bool allowUnknown) {
  types::Result<std::string> read = readInput(file);
  if (!read) return read.error();
  const std::string source = file == "-" ? "standard input" : file;
  const std::string text = withoutComments(std::move(*read));
  types::AppInstanceConfig config;
  if (types::Status s = config.DecodeJson(text); !s) {
    return types::Error{source + ": not a valid AppInstanceConfig: " + s.error().text};
  }
  if (!allowUnknown) {
    types::Result<simdjson::dom::element> root = types::ParseJson(text);
    if (!root) return types::Error{source + ": " + root.error().text};
    std::vector<UnknownKey> unknown = FindUnknownKeys<types::AppInstanceConfig>(*root);
    if (!unknown.empty()) {
      std::string all = source + ": refused (appsteward would ignore these keys; --allow-unknown lets them through):";
      for (const UnknownKey& u : unknown) all += "\n  " + DescribeUnknownKey(u);
      return types::Error{all};
    }
  }
  std::vector<std::string> problems = CheckConfig(config);
  if (!problems.empty()) {
    std::string all = source + ": the config cannot be served:";
    for (const auto& p : problems) all += "\n  " + p;
    return types::Error{all};
  }
  return config;
}

int apply(const std::string& file, bool dryRun, bool allowUnknown) {
  types::Result<types::AppInstanceConfig> config = loadConfig(file, allowUnknown);
  if (!config) return fail(config.error().text);
  const std::string uuid = config->UUIDandVersion.UUID.String();
  const std::string version = config->UUIDandVersion.Version;
  if (dryRun) {
    types::Result<std::string> plan = PlanSubmit(*config);
    if (!plan) return fail(plan.error().text);
    std::printf("would be %s: %s version %s\n%s\n", plan->c_str(), uuid.c_str(), Printable(version).c_str(),
                config->EncodeJson().c_str());
    return kOk;
  }
  types::Result<std::string> done = SubmitConfig(*config);
  if (!done) return fail(done.error().text);
  std::printf("%s %s version %s\n", done->c_str(), uuid.c_str(), Printable(version).c_str());
  return kOk;
}

// The leaves of a JSON value as path and JSON text, in the order of the text.
void flatten(simdjson::dom::element e, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  if (e.is_object()) {
    for (auto field : simdjson::dom::object(e)) {
      flatten(field.value, path.empty() ? std::string(field.key) : path + "." + std::string(field.key), out);
    }
  } else if (e.is_array()) {
    size_t i = 0;
    for (simdjson::dom::element item : simdjson::dom::array(e))
      flatten(item, path + "[" + std::to_string(i++) + "]", out);
  } else {
    out.emplace_back(path, simdjson::minify(e));
  }
}

std::vector<std::pair<std::string, std::string>> leavesOf(const types::AppInstanceConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string json = config.EncodeJson();
  types::Result<simdjson::dom::element> root = types::ParseJson(json);
  if (root) flatten(*root, "", out);
  return out;
}

// Credentials are not shown, only that they change.
std::string shownValue(const std::string& path, const std::string& value) {
  for (const char* secret : {"Password", "ApiKey", "PemPrivateKey", "Credential"}) {
    if (path.ends_with(std::string(".") + secret) || path == secret) return value == "\"\"" ? value : "(withheld)";
  }
  return value;
}

int diff(const std::string& file, bool allowUnknown) {
  types::Result<types::AppInstanceConfig> config = loadConfig(file, allowUnknown);
  if (!config) return fail(config.error().text);
  const std::string uuid = config->UUIDandVersion.UUID.String();
  types::Result<std::optional<Instance>> held = ReadInstance(uuid);
  if (!held) return fail(held.error().text);
  if (*held && !(*held)->configError.empty()) return fail((*held)->configError);
  std::vector<std::pair<std::string, std::string>> before, after = leavesOf(*config);
  if (*held && (*held)->config) before = leavesOf(*(*held)->config);
  std::map<std::string, std::string> oldValues(before.begin(), before.end()), newValues(after.begin(), after.end());
  std::string out;
  for (const auto& [path, value] : before) {
    auto it = newValues.find(path);
    if (it == newValues.end()) {
      out += "- " + path + ": " + shownValue(path, value) + "\n";
    } else if (it->second != value) {
      out += "~ " + path + ": " + shownValue(path, value) + " -> " + shownValue(path, it->second) + "\n";
    }
  }
  for (const auto& [path, value] : after) {
    if (oldValues.count(path) == 0) out += "+ " + path + ": " + shownValue(path, value) + "\n";
  }
  std::string header = *held && (*held)->config
                           ? "changes to " + uuid + " version " + (*held)->config->UUIDandVersion.Version + ":\n"
                           : "no config for " + uuid + " yet; applying adds:\n";
  std::fputs(Printable(out.empty() ? "no changes to " + uuid + "\n" : header + out, true).c_str(), stdout);
  if (*held && (*held)->status) {
    std::string refused = RefusedChange(*config, *(*held)->status);
    if (!refused.empty()) return fail("apply would be refused: " + refused);
  }
  return kOk;
}

// ---- delete, show, list, eids ------------------------------------------------------------

int deleteInstance(const std::string& uuid) {
  types::Status s = DeleteConfig(uuid);
  if (!s) return fail(s.error().text);
  std::printf("deleted %s\n", uuid.c_str());
  return kOk;
}

int show(const std::string& uuid, bool json) {
  types::Result<std::optional<Instance>> inst = ReadInstance(uuid);
  if (!inst) return fail(inst.error().text);
  if (!*inst) return fail("no instance " + uuid + ": it has neither config nor status");
  std::fputs((json ? ShowJson(**inst) : ShowText(**inst)).c_str(), stdout);
  // What could not be read is shown above and makes the answer a failure.
  if (!(*inst)->configError.empty()) return fail((*inst)->configError);
  return kOk;
}

int list(bool json) {
  types::Result<std::vector<Instance>> instances = ReadInstances();
  if (!instances) return fail(instances.error().text);
  std::fputs((json ? ListJson(*instances) : ListTable(*instances)).c_str(), stdout);
  int status = kOk;
  for (const Instance& inst : *instances) {
    if (!inst.configError.empty()) status = fail(inst.configError);
  }
  return status;
}

int eids(bool json) {
  types::Result<std::vector<types::EIDStatus>> all = ReadEids();
  if (!all) return fail(all.error().text);
  std::fputs((json ? EidJson(*all) : EidTable(*all)).c_str(), stdout);
  return kOk;
}

int example(const std::string& image) {
  if (image.empty()) return std::fputs(ExampleConfig().c_str(), stdout), kOk;
  types::Result<std::string> config = ExampleConfigForImage(image);
  if (!config) return fail(config.error().text);
  std::fputs(config->c_str(), stdout);
  return kOk;
}

// ---- watch -------------------------------------------------------------------------------

// Why --until can never be reached for this instance as it stands, or empty.
std::string unreachable(const std::string& until, const std::string& uuid, const std::optional<Instance>& inst) {
  if (until == "gone") return "";
  if (!inst) return "no instance " + uuid + ": it has neither config nor status (apply it first)";
  if (until.empty()) return "";
  if (!inst->configError.empty()) return inst->configError;
  if (!inst->config) return "instance " + uuid + " has no config any more: appsteward is taking it apart";
  if (until == "running" && !inst->config->Activate) {
    return "instance " + uuid + " version " + inst->config->UUIDandVersion.Version +
           " has Activate false: it is installed but never runs; apply a new version with Activate true";
  }
  return "";
}

// Whether the watched instance has reached what --until asks for; `failed` when it cannot.
// Only a status that answers the config's version counts.
bool reached(const std::string& until, const std::optional<Instance>& inst, bool& failed) {
  failed = false;
  if (until == "gone") return !inst;
  if (!inst || !inst->statusIsCurrent()) return false;
  const types::AppInstanceStatus& s = *inst->status;
  if (s.State == types::SwStateFailed) failed = true;
  if (until == "running") return s.Activated;
  if (until == "installed") return s.State >= types::SwStateInstalled;
  if (until == "stopped") return s.State >= types::SwStateInstalled && !s.Activated;
  return false;
}

std::string timedOut(const std::string& until, double seconds, const std::optional<Instance>& inst) {
  std::string text = fmt::format("timed out after {} s", seconds) + (until.empty() ? "" : " waiting for " + until);
  if (!inst) return text;
  if (AwaitsAnswer(*inst)) return text + ": " + NotAnsweringText(*inst);
  return text + ": " + ProgressLine(*inst);
}

// What watch shows of one instance, each line under a key that orders it after the instance's
// own line: the progress line, then one per image being downloaded (a bar on a terminal; the
// instance named on each plain line, so that a piped line stands alone).
void addWatchLines(const Instance& inst, bool tty, std::map<std::string, std::string>& lines) {
  lines[inst.uuid] = ProgressLine(inst);
  std::vector<std::string> downloads = DownloadLines(inst, tty);
  for (size_t i = 0; i < downloads.size(); ++i) {
    const std::string prefix = tty ? "" : InstanceLabel(inst) + ":";
    lines[fmt::format("{}/{:04}", inst.uuid, i)] = prefix + downloads[i];
  }
}

int watchView(const std::optional<std::string>& uuid, const std::string& until, double timeoutSeconds) {
  for (const std::string& dir : {kStatusDir, kConfigDir}) {
    if (types::Status readable = CheckAgentDirectory(dir, kAppsteward); !readable) return fail(readable.error().text);
  }
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return fail(std::string("inotify: ") + std::strerror(errno));
  const uint32_t mask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
  for (const std::string& dir : {kStatusDir, kConfigDir}) {
    if (inotify_add_watch(fd, dir.c_str(), mask) < 0) return fail("cannot watch " + dir + ": " + std::strerror(errno));
  }
  // The networks, the domain and the downloads, where their agents run.
  for (const std::string& dir : {kNetweaverStatusDir, kVmrunnerStatusDir, kFetcherStatusDir}) {
    inotify_add_watch(fd, dir.c_str(), mask);
  }
  const bool tty = isatty(STDOUT_FILENO) == 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  std::map<std::string, std::string> shown;  // uuid -> progress line last printed
  for (bool first = true;; first = false) {
    std::vector<Instance> instances;
    std::optional<Instance> one;
    if (uuid) {
      types::Result<std::optional<Instance>> read = ReadInstance(*uuid);
      if (!read) return fail(read.error().text);
      one = std::move(*read);
      if (one) instances.push_back(*one);
    } else {
      types::Result<std::vector<Instance>> all = ReadInstances();
      if (!all) return fail(all.error().text);
      instances = std::move(*all);
    }
    if (first && uuid) {
      if (std::string why = unreachable(until, *uuid, one); !why.empty()) return fail(why);
    } else if (until != "gone" && !until.empty() && (!one || !one->config)) {
      return fail("instance " + *uuid + ": its config was deleted while waiting for " + until);
    }
    std::map<std::string, std::string> now;
    for (const Instance& inst : instances) addWatchLines(inst, tty, now);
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
      if (failed) return fail("instance " + *uuid + " failed: " + ErrorSummary(one->status->Error));
    }
    int waitMs = -1;
    if (timeoutSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(timedOut(until, timeoutSeconds, one));
      waitMs = static_cast<int>(left.count());
    }
    // A config that appsteward has not answered yet is looked at again once a second, so that
    // its age in the view stays true while nothing changes.
    if (one && AwaitsAnswer(*one) && (waitMs < 0 || waitMs > 1000)) waitMs = 1000;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0) {
      char buf[8192];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
}

// ---- the command line ----------------------------------------------------------------------

struct Options {
  bool json = false, dryRun = false, allowUnknown = false, help = false;
  std::string until;
  double timeout = 0;
  std::string image;
  std::vector<std::string> given;  // the options as named, for the check against the command
  std::vector<std::string> args;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json" || a == "--dry-run" || a == "--allow-unknown") {
      (a == "--json" ? o.json : a == "--dry-run" ? o.dryRun : o.allowUnknown) = true;
      o.given.push_back(a);
    } else if (a == "--image") {
      if (i + 1 >= argc) return usage(a + " needs a FILE", "example");
      o.image = argv[++i];
      o.given.push_back(a);
    } else if (a == "--until" || a == "--timeout") {
      if (i + 1 >= argc) return usage(a + " needs a value", "watch");
      std::string v = argv[++i];
      o.given.push_back(a);
      if (a == "--until") {
        if (v != "running" && v != "stopped" && v != "installed" && v != "gone") {
          return usage("unknown --until " + v + " (running, stopped, installed or gone)", "watch");
        }
        o.until = v;
      } else {
        char* end = nullptr;
        o.timeout = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || !(o.timeout > 0) || !std::isfinite(o.timeout)) {
          return usage("--timeout needs a positive number of seconds", "watch");
        }
      }
    } else if (a == "-v" || a == "--version") {
      std::printf("%s: %s\n", argv[0], BUILD_VERSION);
      return kOk;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      o.args.push_back(a);
    }
  }
  if (o.args.empty()) {
    if (o.help) return std::fputs(helpText().c_str(), stdout), kOk;
    return usage("no command given");
  }
  const std::string& name = o.args[0];
  const Command* cmd = findCommand(name);
  if (cmd == nullptr) return usage("unknown command " + name);
  if (o.help) return std::fputs(helpText(*cmd).c_str(), stdout), kOk;
  for (const std::string& option : o.given) {
    if (cmd->options.count(option) == 0) return usage(option + " does not apply to " + name, name);
  }
  const size_t n = o.args.size() - 1;
  auto instanceArg = [&](size_t i, std::string& uuid) -> int {
    types::Result<std::string> resolved = ResolveInstance(o.args[i]);
    if (!resolved) return fail(resolved.error().text);
    uuid = *resolved;
    return kOk;
  };
  std::string uuid;
  if (name == "help") {
    if (n > 1) return usage("help takes at most one COMMAND", name);
    if (n == 0) return std::fputs(helpText().c_str(), stdout), kOk;
    const Command* about = findCommand(o.args[1]);
    if (about == nullptr) return usage("unknown command " + o.args[1]);
    return std::fputs(helpText(*about).c_str(), stdout), kOk;
  }
  if (name == "example") {
    if (n != 0) return usage("example takes no arguments", name);
    return example(o.image);
  }
  if (name == "apply" || name == "diff") {
    if (n != 1) return usage(name + " needs one FILE (or - for standard input)", name);
    return name == "apply" ? apply(o.args[1], o.dryRun, o.allowUnknown) : diff(o.args[1], o.allowUnknown);
  }
  if (name == "delete" || name == "show") {
    if (n != 1) return usage(name + " needs one INSTANCE (a UUID, a DisplayName or a UUID prefix)", name);
    if (int r = instanceArg(1, uuid); r != kOk) return r;
    return name == "delete" ? deleteInstance(uuid) : show(uuid, o.json);
  }
  if (name == "list" || name == "eids") {
    if (n != 0) return usage(name + " takes no arguments", name);
    return name == "list" ? list(o.json) : eids(o.json);
  }
  // watch
  if (n > 1) return usage("watch takes at most one INSTANCE", name);
  if (!o.until.empty() && n == 0) return usage("--until needs an INSTANCE", name);
  std::optional<std::string> watched;
  if (n == 1) {
    // --until gone of a UUID no longer known is already reached: a full UUID needs no lookup.
    if (int r = instanceArg(1, uuid); r != kOk) return r;
    watched = uuid;
  }
  return watchView(watched, o.until, o.timeout);
}
