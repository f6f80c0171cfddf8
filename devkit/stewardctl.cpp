// stewardctl: the operator's window on appsteward, in the configuration client's role. It
// submits and deletes instance configs and shows what the agents publish; `stewardctl help`
// lists the commands and `stewardctl COMMAND --help` explains one with an example.
//
// Exit status: 0 ok, 1 not found or failed, 2 usage (diff: 0 no changes, 1 changes, 2 error;
// status: 0 healthy, 1 not).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devkit/ctlcompletion.h"
#include "devkit/ctlduration.h"
#include "devkit/ctlexample.h"
#include "devkit/ctlhealth.h"
#include "devkit/ctlinput.h"
#include "devkit/ctlkeys.h"
#include "devkit/ctlrecords.h"
#include "devkit/ctlstatusview.h"
#include "devkit/ctlview.h"
#include "types/commandline.h"
#include "types/json.h"
#include "types/recordfile.h"

namespace {

using namespace devkit::ctl;

constexpr int kOk = 0, kFailed = 1;
// diff's exit status, as diff(1) has it.
constexpr int kNoChanges = 0, kChanges = 1, kDiffError = 2;

const char* kProgram = "stewardctl";

// The command line after the command's name: the options given and the arguments.
struct Args {
  bool json = false, dryRun = false, allowUnknown = false, wait = false;
  std::string until;
  std::optional<double> timeout;   // seconds
  std::string timeoutText;         // as given, for messages
  std::string image;               // example --image FILE
  std::vector<std::string> given;  // the options as named, for the check against the command
  std::vector<std::string> operands;
};

struct Command;
std::string helpText();
std::string helpText(const Command& c);
const Command* findCommand(const std::string& name);

// A usage error: the problem and one line on where to find help.
int usage(const std::string& problem, const std::string& command = "") {
  return types::UsageError(kProgram, Printable(problem), command);
}

int fail(const std::string& message, int status = kFailed) {
  std::fprintf(stderr, "stewardctl: %s\n", Printable(message, true).c_str());
  return status;
}

int print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return kOk;
}

// ---- apply, diff -------------------------------------------------------------------------

// The config of FILE, checked: it decodes, has no unknown keys (unless allowed) and can be served.
types::Result<types::AppInstanceConfig> loadConfig(const std::string& file, bool allowUnknown) {
  types::Result<std::string> read = ReadInput(file);
  if (!read) return read.error();
  const std::string source = SourceName(file);
  const std::string text = WithoutComments(std::move(*read));
  if (std::string where = JsonSyntaxError(text); !where.empty()) {
    return types::Error{source + ":" + where + " (not valid JSON)"};
  }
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

// The files that apply's operands name: files as given, and each directory's *.json files in
// name order (not its hidden ones, nor what lies deeper).
types::Result<std::vector<std::string>> applyFiles(const std::vector<std::string>& operands) {
  std::vector<std::string> files;
  for (const std::string& operand : operands) {
    struct stat st;
    if (operand == kStandardInputArg || ::stat(operand.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files.push_back(operand);
      continue;
    }
    DIR* d = ::opendir(operand.c_str());
    if (d == nullptr) return types::Error{types::SysErrorText("list", operand, errno)};
    std::vector<std::string> inDir;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name[0] != '.' && name.size() > 5 && name.ends_with(".json")) inDir.emplace_back(name);
    }
    ::closedir(d);
    if (inDir.empty()) return types::Error{operand + " holds no *.json file to apply"};
    std::sort(inDir.begin(), inDir.end());
    const std::string dir = operand.ends_with("/") ? operand : operand + "/";
    for (const std::string& name : inDir) files.push_back(dir + name);
  }
  if (std::count(files.begin(), files.end(), kStandardInputArg) > 1) {
    return types::Error{"standard input (-) can be given once only"};
  }
  return files;
}

// One file of an apply: its config and what submitting it will do.
struct Planned {
  std::string file;
  types::AppInstanceConfig config;
  std::string plan;  // "applied" or "unchanged"
};

int apply(const Args& a) {
  if (a.operands.empty()) return usage("apply needs a FILE, a DIRECTORY or - for standard input", "apply");
  types::Result<std::vector<std::string>> files = applyFiles(a.operands);
  if (!files) return fail(files.error().text);
  const bool several = files->size() > 1;
  // Every file is checked before any is written: one refused file writes nothing.
  std::vector<Planned> planned;
  std::map<std::string, std::string> fileOf;  // uuid -> the file that gives it
  size_t refused = 0;
  for (const std::string& file : *files) {
    const std::string prefix = several ? SourceName(file) + ": " : "";
    types::Result<types::AppInstanceConfig> config = loadConfig(file, a.allowUnknown);
    if (!config) {
      fail(config.error().text);
      ++refused;
      continue;
    }
    const std::string uuid = config->UUIDandVersion.UUID.String();
    if (auto [it, fresh] = fileOf.emplace(uuid, SourceName(file)); !fresh) {
      fail(prefix + "instance " + uuid + " is also given by " + it->second + "; give each instance once");
      ++refused;
      continue;
    }
    types::Result<std::string> plan = PlanSubmit(*config);
    if (!plan) {
      fail(prefix + plan.error().text);
      ++refused;
      continue;
    }
    planned.push_back({file, std::move(*config), *plan});
  }
  if (refused > 0) {
    return several ? fail(fmt::format("nothing applied: {} of {} files refused", refused, files->size())) : kFailed;
  }
  for (const Planned& p : planned) {
    const std::string prefix = several ? Printable(SourceName(p.file)) + ": " : "";
    const std::string uuid = p.config.UUIDandVersion.UUID.String();
    const std::string version = Printable(p.config.UUIDandVersion.Version);
    if (a.dryRun) {
      std::printf("%swould be %s: %s version %s\n%s\n", prefix.c_str(), p.plan.c_str(), uuid.c_str(), version.c_str(),
                  Printable(p.config.EncodeJson()).c_str());
      continue;
    }
    types::Result<std::string> done = SubmitConfig(p.config);
    if (!done) return fail(prefix + done.error().text);
    std::printf("%s%s %s version %s\n", prefix.c_str(), done->c_str(), uuid.c_str(), version.c_str());
  }
  return kOk;
}

// The leaves of a JSON value as path and JSON text, in the order of the text.
void flatten(simdjson::dom::element e, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  // Recurses with the path built so far: {"A":{"B":[1,2]}} gives "A.B[0]" = 1 and "A.B[1]" = 2. An
  // empty object or array has no leaves and adds nothing.
  if (e.is_object()) {
    for (auto field : simdjson::dom::object(e)) {
      flatten(field.value, path.empty() ? std::string(field.key) : path + "." + std::string(field.key), out);
    }
  } else if (e.is_array()) {
    size_t i = 0;
    for (simdjson::dom::element item : simdjson::dom::array(e))
      flatten(item, path + "[" + std::to_string(i++) + "]", out);
  } else {
    // minify keeps the quotes around strings, so the string "1" and the number 1 compare as
    // different, and shownValue can recognise an empty string by its two quotes.
    out.emplace_back(path, simdjson::minify(e));
  }
}

// Goes through EncodeJson so that both sides of a diff are written by the same encoder; spacing,
// key order and comments in the operator's file cannot show up as changes.
std::vector<std::pair<std::string, std::string>> leavesOf(const types::AppInstanceConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string json = config.EncodeJson();
  types::Result<simdjson::dom::element> root = types::ParseJson(json);
  if (root) flatten(*root, "", out);
  return out;
}

// Credentials are not shown, only that they change.
std::string shownValue(const std::string& path, const std::string& value) {
  // Compares the last path element only: both "Password" and "A.Password" match, "A.PasswordHint"
  // does not. An empty value is shown as it is, so setting or clearing a credential can be told
  // from replacing one.
  for (const char* secret : {"Password", "ApiKey", "PemPrivateKey", "Credential"}) {
    if (path.ends_with(std::string(".") + secret) || path == secret) return value == "\"\"" ? value : "(withheld)";
  }
  return value;
}

int diff(const Args& a) {
  if (a.operands.size() != 1) return usage("diff needs one FILE (or - for standard input)", "diff");
  types::Result<types::AppInstanceConfig> config = loadConfig(a.operands[0], a.allowUnknown);
  if (!config) return fail(config.error().text, kDiffError);
  const std::string uuid = config->UUIDandVersion.UUID.String();
  types::Result<std::optional<Instance>> held = ReadInstance(uuid);
  if (!held) return fail(held.error().text, kDiffError);
  if (*held && !(*held)->configError.empty()) return fail((*held)->configError, kDiffError);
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
    if (!refused.empty()) return fail("apply would be refused: " + refused, kDiffError);
  }
  return out.empty() ? kNoChanges : kChanges;
}

// ---- watch -------------------------------------------------------------------------------

// Why --until can never be reached for this instance as it stands, or empty.
std::string unreachable(const std::string& until, const std::string& uuid, const std::optional<Instance>& inst) {
  // Tested before the missing instance, because for "gone" a missing instance is the goal and not
  // an obstacle. The next test also holds for a plain watch without --until, while those further
  // down concern only a wait for a state.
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
  if (!inst || !inst->StatusIsCurrent()) return false;
  const types::AppInstanceStatus& s = *inst->status;
  if (s.State == types::SwStateFailed) failed = true;
  if (until == "running") return s.Activated;
  if (until == "installed") return s.State >= types::SwStateInstalled;
  if (until == "stopped") return s.State >= types::SwStateInstalled && !s.Activated;
  return false;
}

std::string timedOut(const std::string& until, const std::string& timeout, const std::optional<Instance>& inst) {
  std::string text = "timed out after " + timeout + (until.empty() ? "" : " waiting for " + until);
  if (!inst) return text;
  if (AwaitsAnswer(*inst)) return text + ": " + NotAnsweringText(*inst);
  return text + ": " + ProgressLine(*inst);
}

// "2 s" for a bare number of seconds as it was given, else the duration as written.
std::string timeoutShown(const Args& a) {
  const bool bare = std::all_of(a.timeoutText.begin(), a.timeoutText.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
  return bare ? fmt::format("{} s", *a.timeout) : a.timeoutText;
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

// How a watch shows the instances while it waits: redrawn or one line per change, or not at all
// (delete --wait, which says only how the wait ended).
enum class View { kShown, kQuiet };

// poll(2) takes milliseconds in an int: a longer wait is taken in steps of this.
constexpr int kLongestPollMs = 60 * 1000;

int watchView(const std::optional<std::string>& uuid, const std::string& until, const Args& a, View view) {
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(a.timeout.value_or(0));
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
    if (view == View::kQuiet) {
    } else if (tty) {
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
    if (a.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(timedOut(until, timeoutShown(a), one));
      waitMs = static_cast<int>(std::min<long long>(left.count(), kLongestPollMs));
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

// ---- the commands ------------------------------------------------------------------------

// The canonical UUID of the one INSTANCE operand, or the exit status in `status`.
std::optional<std::string> instanceOperand(const Args& a, const std::string& command, int& status) {
  if (a.operands.size() != 1) {
    status = usage(command + " needs one INSTANCE (a UUID, a DisplayName or a UUID prefix)", command);
    return std::nullopt;
  }
  types::Result<std::string> resolved = ResolveInstance(a.operands[0]);
  if (!resolved) {
    status = fail(resolved.error().text);
    return std::nullopt;
  }
  return *resolved;
}

bool noOperands(const Args& a, const std::string& command, int& status) {
  if (a.operands.empty()) return true;
  status = usage(command + " takes no arguments", command);
  return false;
}

int deleteInstance(const Args& a) {
  if (a.timeout && !a.wait) return usage("--timeout applies to delete only with --wait", "delete");
  int status = kOk;
  std::optional<std::string> uuid = instanceOperand(a, "delete", status);
  if (!uuid) return status;
  if (types::Status s = DeleteConfig(*uuid); !s) return fail(s.error().text);
  std::printf("deleted %s\n", uuid->c_str());
  if (!a.wait) return kOk;
  std::fflush(stdout);
  // appsteward takes the instance apart; it is gone when neither config nor status is left.
  if (int waited = watchView(uuid, "gone", a, View::kQuiet); waited != kOk) return waited;
  std::printf("gone %s\n", uuid->c_str());
  return kOk;
}

// Said on standard error below what list and show print, so that their output stays as it is:
// states that appsteward publishes stay as they were when it stopped.
void noticeWhenAppstewardIsDown() {
  std::fflush(stdout);
  if (std::string notice = AppstewardNotice(); !notice.empty()) fail(notice);
}

int show(const Args& a) {
  int status = kOk;
  std::optional<std::string> uuid = instanceOperand(a, "show", status);
  if (!uuid) return status;
  types::Result<std::optional<Instance>> inst = ReadInstance(*uuid);
  if (!inst) return fail(inst.error().text);
  if (!*inst) return fail("no instance " + *uuid + ": it has neither config nor status");
  print(a.json ? ShowJson(**inst) : ShowText(**inst));
  noticeWhenAppstewardIsDown();
  // What could not be read is shown above and makes the answer a failure.
  if (!(*inst)->configError.empty()) return fail((*inst)->configError);
  return kOk;
}

int list(const Args& a) {
  if (int status = kOk; !noOperands(a, "list", status)) return status;
  types::Result<std::vector<Instance>> instances = ReadInstances();
  if (!instances) return fail(instances.error().text);
  print(a.json ? ListJson(*instances) : ListTable(*instances));
  noticeWhenAppstewardIsDown();
  int status = kOk;
  for (const Instance& inst : *instances) {
    if (!inst.configError.empty()) status = fail(inst.configError);
  }
  return status;
}

// The device's health on one screen; exit 0 when healthy, 1 when not.
int status(const Args& a) {
  if (int status = kOk; !noOperands(a, "status", status)) return status;
  DeviceHealth health = ReadDeviceHealth();
  print(a.json ? StatusJson(health) : StatusText(health));
  return health.Healthy() ? kOk : kFailed;
}

int eids(const Args& a) {
  if (int status = kOk; !noOperands(a, "eids", status)) return status;
  types::Result<std::vector<types::EIDStatus>> all = ReadEids();
  if (!all) return fail(all.error().text);
  return print(a.json ? EidJson(*all) : EidTable(*all));
}

int watch(const Args& a) {
  if (a.operands.size() > 1) return usage("watch takes at most one INSTANCE", "watch");
  if (!a.until.empty() && a.operands.empty()) return usage("--until needs an INSTANCE", "watch");
  std::optional<std::string> watched;
  if (a.operands.size() == 1) {
    // --until gone of a UUID no longer known is already reached: a full UUID needs no lookup.
    // Nor can a name: an instance taken apart leaves nothing that holds its name or UUID, so a
    // name or prefix that names no instance any more is gone as well.
    if (a.until == "gone") {
      types::Result<std::string> resolved = ResolveInstance(a.operands[0]);
      if (!resolved && resolved.error().text == NoInstanceText(a.operands[0])) {
        std::printf("%s: gone\n", a.operands[0].c_str());
        return kOk;
      }
    }
    int status = kOk;
    watched = instanceOperand(a, "watch", status);
    if (!watched) return status;
  }
  return watchView(watched, a.until, a, View::kShown);
}

int example(const Args& a) {
  if (int status = kOk; !noOperands(a, "example", status)) return status;
  if (a.image.empty()) return print(ExampleConfig());
  types::Result<std::string> config = ExampleConfigForImage(a.image);
  if (!config) return fail(config.error().text);
  return print(*config);
}

int completion(const Args& a) {
  if (a.operands.size() != 1) return usage("completion needs one of bash, zsh, fish or names", "completion");
  const std::string& what = a.operands[0];
  if (what == "names") {
    types::Result<std::vector<Instance>> instances = ReadInstances();
    if (!instances) return fail(instances.error().text);
    return print(CompletionNames(*instances));
  }
  std::optional<std::string> script = CompletionScript(what);
  if (!script) return usage("no completion for " + what + " (bash, zsh or fish)", "completion");
  return print(*script);
}

int help(const Args& a) {
  if (a.operands.size() > 1) return usage("help takes at most one COMMAND", "help");
  if (a.operands.empty()) return print(helpText());
  const Command* about = findCommand(a.operands[0]);
  if (about == nullptr) return usage("unknown command " + a.operands[0]);
  return print(helpText(*about));
}

// One command per row: its name, its help, the options it takes and the function that runs it.
struct Command {
  const char* name;
  const char* synopsis;
  const char* about;
  const char* example;
  std::set<std::string> options;
  int (*run)(const Args&);
};

const Command kCommands[] = {
    {"apply",
     "apply [--dry-run] [--allow-unknown] FILE|DIRECTORY|-...",
     "Checks AppInstanceConfigs (JSON; whole lines starting with // are comments) and submits them to\n"
     "appsteward. Keys a config does not know are refused (--allow-unknown lets them through), and so\n"
     "is a change appsteward would refuse. A DIRECTORY gives its *.json files in name order. Every\n"
     "file is checked before any is written: one refused file writes nothing. --dry-run checks and\n"
     "prints what would be written.",
     "stewardctl example > web.json; stewardctl apply --dry-run web.json; stewardctl apply web.json",
     {"--dry-run", "--allow-unknown"},
     apply},
    {"diff",
     "diff [--allow-unknown] FILE|-",
     "Checks the config as apply does and shows, field by field, what applying it would change\n"
     "against the config appsteward holds now. Exit status: 0 no changes, 1 changes, 2 an error or\n"
     "a change apply would refuse.",
     "stewardctl diff web.json",
     {"--allow-unknown"},
     diff},
    {"delete",
     "delete [--wait [--timeout DURATION]] INSTANCE",
     "Deletes an instance's config; appsteward then takes the instance apart. With --wait it ends\n"
     "when the instance is gone (no config, no status), or fails when the timeout passes.",
     "stewardctl delete --wait --timeout 2m web",
     {"--wait", "--timeout"},
     deleteInstance},
    {"list",
     "list [--json]",
     "One line per instance: UUID, name, version, state, activated, images and the error in short;\n"
     "a field longer than the column's width is cut, and show gives it whole.",
     "stewardctl list",
     {"--json"},
     list},
    {"show",
     "show [--json] INSTANCE",
     "Status, the whole error, images, EIDs, networks and domain of one instance.",
     "stewardctl show web",
     {"--json"},
     show},
    {"watch",
     "watch [INSTANCE] [--until running|stopped|installed|gone] [--timeout DURATION]",
     "A live view, redrawn as the status files change. With --until it ends when the instance's\n"
     "status for its current config version reaches that state (exit 0), fails (exit 1), or the\n"
     "timeout passes (exit 1).",
     "stewardctl watch web --until running --timeout 60s",
     {"--until", "--timeout"},
     watch},
    {"status",
     "status [--json]",
     "The device's health: each agent running, paused, stopped or not started (the holder of its\n"
     "lock file, checked in /proc), since when, its version, the age of its newest record and its\n"
     "restart markers; and the configs whose newest version appsteward has not answered. Exit\n"
     "status: 0 healthy, 1 not.",
     "stewardctl status",
     {"--json"},
     status},
    {"eids", "eids [--json]", "Every EID that keymint published.", "stewardctl eids", {"--json"}, eids},
    {"example",
     "example [--image FILE]",
     "Prints a commented minimal instance config to start from. With --image, its image is the\n"
     "local file FILE (a file:// URL and the file's SHA-256), so that it applies and runs as printed.",
     "stewardctl example --image disk.img | stewardctl apply -",
     {"--image"},
     example},
    {"completion",
     "completion bash|zsh|fish",
     "Prints the shell completion script (the package installs all three); `completion names` prints\n"
     "the instance names and UUIDs the scripts offer, one a line.",
     "source <(stewardctl completion bash)",
     {},
     completion},
    {"help", "help [COMMAND]", "Lists the commands, or explains one.", "stewardctl help apply", {}, help},
};

const char* kIntro =
    "usage: stewardctl [--help] [--version] COMMAND [OPTIONS] [--] [ARGS]\n"
    "INSTANCE is a whole UUID, or else the DisplayName or a UUID prefix of exactly one instance; an\n"
    "argument that matches several (one instance's name, another's prefix) is refused as ambiguous.\n"
    "DURATION is a number with a unit (500ms, 30s, 2m, 1h); a bare number is seconds.\n"
    "commands:\n";
const char* kExitText = "exit status: 0 ok, 1 not found or failed, 2 usage\n";

// Matches the whole name only, with no abbreviations. The pointer refers to an element of
// kCommands, which is never changed, so it stays valid while main runs; nullptr means the command
// is unknown.
const Command* findCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string helpText() {
  std::string text = kIntro;
  for (const Command& c : kCommands) text += std::string("  ") + c.synopsis + "\n";
  text += "Run 'stewardctl COMMAND --help' for one command, with an example.\n";
  return text + kExitText;
}

std::string helpText(const Command& c) {
  return std::string("usage: stewardctl ") + c.synopsis + "\n" + c.about + "\nexample:\n  " + c.example + "\n" +
         kExitText;
}

// ---- the command line ----------------------------------------------------------------------

// Parses the options and operands; options and operands may come in any order, and `--` ends
// the options. Gives the exit status where the command line ends the program.
std::optional<int> parse(const char* self, std::span<char*> argv, bool& askedHelp, Args& a) {
  bool options = true;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (!options || arg == kStandardInputArg || arg.empty() || arg[0] != '-') {
      a.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    // --name=value and --name value alike.
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const bool takesValue = arg == "--until" || arg == "--timeout" || arg == "--image";
    if (value && !takesValue) return usage(arg + " takes no value");
    if (takesValue && !value) {
      if (i + 1 >= argv.size()) return usage(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--json" || arg == "--dry-run" || arg == "--allow-unknown" || arg == "--wait") {
      (arg == "--json" ? a.json : arg == "--dry-run" ? a.dryRun : arg == "--wait" ? a.wait : a.allowUnknown) = true;
    } else if (arg == "--image") {
      a.image = *value;
    } else if (arg == "--until") {
      if (*value != "running" && *value != "stopped" && *value != "installed" && *value != "gone") {
        return usage("unknown --until " + *value + " (running, stopped, installed or gone)", "watch");
      }
      a.until = *value;
    } else if (arg == "--timeout") {
      types::Result<double> seconds = ParseDuration(*value);
      if (!seconds) return usage("--timeout: " + seconds.error().text);
      a.timeout = *seconds;
      a.timeoutText = *value;
    } else if (arg == "-v" || arg == "--version") {
      std::printf("%s: %s\n", self, BUILD_VERSION);
      return kOk;
    } else if (arg == "-h" || arg == "--help") {
      askedHelp = true;
      continue;
    } else {
      return usage("unknown option " + arg);
    }
    a.given.push_back(arg);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  bool askedHelp = false;
  std::span<char*> args(argv + 1, static_cast<size_t>(std::max(argc - 1, 0)));
  if (std::optional<int> ended = parse(argc > 0 ? argv[0] : kProgram, args, askedHelp, a)) return *ended;
  if (a.operands.empty()) {
    if (askedHelp) return print(helpText());
    return usage("no command given");
  }
  const std::string name = a.operands.front();
  a.operands.erase(a.operands.begin());
  const Command* cmd = findCommand(name);
  if (cmd == nullptr) return usage("unknown command " + name);
  if (askedHelp) return print(helpText(*cmd));
  for (const std::string& option : a.given) {
    if (cmd->options.count(option) == 0) return usage(option + " does not apply to " + name, name);
  }
  return cmd->run(a);
}
