// Dispatch of changes against real files: the decision table of the config dispatcher,
// markers and ignored names, and bad files that must be logged and dropped.
#include "watch/dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "types/eidtypes.h"
#include "types/recordfile.h"
#include "types/testing/loghooks.h"
#include "watch/testing/testlog.h"

namespace watch {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::WriteInPlace;
using Calls = std::vector<std::string>;

constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The file name has to match the record inside it: the config dispatcher compares it with the
// record's UUID and IID, so this one fits records with kUuid and IID 1 only.
const std::string kName = std::string(kUuid) + ":1.json";

types::Uuid uuid() { return types::ParseUuid(kUuid).value(); }

Change M(const std::string& name) { return {ChangeOp::kModified, name}; }
Change D(const std::string& name) { return {ChangeOp::kDeleted, name}; }
const Change kScanDone{ChangeOp::kScanDone, {}};

// The default IID of 1 agrees with kName. A test passes another, such as 2, to get a record that
// decodes but fails the file name check.
std::string configJson(const std::string& displayName, uint32_t iid = 1) {
  types::EIDConfig c;
  c.UUIDandVersion.UUID = uuid();
  c.IID = iid;
  c.DisplayName = displayName;
  return c.EncodeJson();
}

// With no flag set, the status asks for nothing and a config change beside it resolves to modify.
struct Pending {
  bool add = false, del = false, modify = false;
};

std::string statusJson(const std::string& displayName, Pending p = {}) {
  types::EIDStatus s;
  s.UUIDandVersion.UUID = uuid();
  s.IID = 1;
  s.DisplayName = displayName;
  s.PendingAdd = p.add;
  s.PendingDelete = p.del;
  s.PendingModify = p.modify;
  return s.EncodeJson();
}

// Runs the real dispatchers over real directories, with handlers that only append a text to
// `calls`. Comparing the whole vector therefore shows a missing call, a wrong one and an extra one
// alike.
class DispatchTest : public ::testing::Test {
 protected:
  LogCapture log;
  TempDir tmp;
  // Members are initialized in the order they are declared, so `tmp` must stay above the two
  // directories made from it.
  std::string config = tmp.Subdir("config");
  std::string status = tmp.Subdir("status");
  Calls calls;

  // Handlers note what they got.
  ConfigHandlers<types::EIDConfig, types::EIDStatus> configHandlers{
      .create = [this](const std::string& path,
                       types::EIDConfig& c) { calls.push_back("create " + path + " " + c.DisplayName); },
      .modify =
          [this](const std::string& path, types::EIDConfig& c, types::EIDStatus& s) {
            // Both display names are noted, which shows that the config and the status were each
            // decoded from their own file.
            calls.push_back("modify " + path + " " + c.DisplayName + " " + s.DisplayName);
          },
      .remove = [this](const std::string& path,
                       types::EIDStatus& s) { calls.push_back("delete " + path + " " + s.DisplayName); },
      .restart = [this] { calls.push_back("restart"); },
      .scanDone = [this] { calls.push_back("scan done"); },
  };
  StatusHandlers<types::EIDStatus> statusHandlers{
      .modify = [this](const std::string& key,
                       types::EIDStatus& s) { calls.push_back("status " + key + " " + s.DisplayName); },
      .remove = [this](const std::string& key) { calls.push_back("status-delete " + key); },
      .restarted = [this] { calls.push_back("restarted"); },
      .scanDone = [this] { calls.push_back("scan done"); },
  };

  // `withMarkers` false: the tables have no restart, restarted or scan-done handler.
  void ConfigChange(const Change& change, bool withMarkers = true) {
    // Clearing handlers on a copy leaves the fixture's table whole for the next call in the same
    // test.
    ConfigHandlers<types::EIDConfig, types::EIDStatus> handlers = configHandlers;
    if (!withMarkers) handlers.restart = handlers.scanDone = nullptr;
    DispatchConfigChange(change, config, status, handlers);
  }
  void StatusChange(const Change& change, bool withMarkers = true) {
    StatusHandlers<types::EIDStatus> handlers = statusHandlers;
    if (!withMarkers) handlers.restarted = handlers.scanDone = nullptr;
    DispatchStatusChange(change, status, handlers);
  }
  // Joined just as ResolveConfigChange joins the status directory and the change's name, so the
  // path a handler receives compares equal as a string.
  std::string StatusPath() const { return status + "/" + kName; }
};

TEST_F(DispatchTest, ConfigChangeDecisionTable) {
  struct Case {
    const char* name;
    bool hasStatus;
    Pending pending;
    std::string call;  // the status path follows the handler's name
  };
  // ResolveConfigChange asks for PendingAdd before PendingDelete, which settles the row with both.
  // PendingModify is not consulted there: a status that asks for neither adding nor deletion gives
  // modify.
  const Case cases[] = {
      {"no status: create", false, {}, "create @ cfg"},
      {"PendingAdd: create", true, {.add = true}, "create @ cfg"},
      {"PendingAdd wins over PendingDelete", true, {.add = true, .del = true}, "create @ cfg"},
      {"PendingDelete: delete with the status as read", true, {.del = true}, "delete @ st"},
      {"PendingModify: modify", true, {.modify = true}, "modify @ cfg st"},
      {"nothing pending: modify all the same", true, {}, "modify @ cfg st"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    WriteInPlace(config + "/" + kName, configJson("cfg"));
    ::unlink(StatusPath().c_str());
    // The status is removed before each row, so a row without one really finds none, whatever row
    // ran before it. The unlink may find nothing to remove, and its result is ignored.
    if (c.hasStatus) WriteInPlace(StatusPath(), statusJson("st", c.pending));
    ConfigChange(M(kName));
    std::string expected = c.call;
    // The fixture's directory is known only at run time, so the '@' stands for the path: "modify @
    // cfg st" becomes "modify ", the status path, then " cfg st".
    expected.replace(expected.find('@'), 1, StatusPath());
    EXPECT_EQ(calls, Calls{expected});
  }
}

// A deletion is resolved from the status alone. No config file is written here: without a status
// the change is dropped, and with one the remove handler gets it decoded.
TEST_F(DispatchTest, ConfigDeletion) {
  ConfigChange(D(kName));
  EXPECT_EQ(calls, Calls{});
  EXPECT_TRUE(log.HasLine("File disappeared <" + kName + ">"));

  WriteInPlace(StatusPath(), statusJson("st"));
  ConfigChange(D(kName));
  EXPECT_EQ(calls, Calls{"delete " + StatusPath() + " st"});
}

TEST_F(DispatchTest, MarkersScanEndsAndOtherNames) {
  struct Case {
    bool statusQueue;
    Change change;
    bool withMarkers;
    Calls calls;
    std::string logged;
  };
  // The line is logged while the change is resolved, before a handler is looked up, so it is
  // expected even where the table has none. Each queue knows only its own marker, and only when
  // modified: a deleted "restart" falls through to the name check and is ignored for lacking
  // ".json".
  const Case cases[] = {
      {false, kScanDone, true, {"scan done"}, "Received restart <done> ignored"},
      {false, kScanDone, false, {}, "Received restart <done> ignored"},
      {true, kScanDone, true, {"scan done"}, "Received restart <done>; ignored"},
      {false, M("restart"), true, {"restart"}, "Found restart file"},
      {false, M("restart"), false, {}, "Found restart file"},
      {false, D("restart"), true, {}, "Ignoring file <restart> operation D"},
      {false, M("restarted"), true, {}, "Ignoring file <restarted> operation M"},
      {true, M("restarted"), true, {"restarted"}, "Found restarted file"},
      {true, M("restarted"), false, {}, "Found restarted file"},
      {true, M("restart"), true, {}, "Ignoring file <restart> operation M"},
      {false, M("sub"), true, {}, "Ignoring file <sub> operation M"},
      {true, D("sub"), true, {}, "Ignoring file <sub> operation D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.statusQueue ? "status queue: " : "config queue: ") + ChangeText(c.change));
    calls.clear();
    log.Clear();  // each row finds only its own line, not one logged by a row before it
    if (c.statusQueue) {
      StatusChange(c.change, c.withMarkers);
    } else {
      ConfigChange(c.change, c.withMarkers);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(log.HasLine(c.logged));
  }
}

TEST_F(DispatchTest, NameMismatchCallsNothing) {
  WriteInPlace(config + "/" + kName, configJson("cfg", 2));
  ConfigChange(M(kName));
  EXPECT_EQ(calls, Calls{});
  EXPECT_TRUE(log.HasLine("Mismatch between filename and contained uuid/iid: " + kName + " vs. " + kUuid + ":2.json"));

  // Now the config fits its name and the status does not (IID 3 under a name ending in ":1.json").
  // A modification and a deletion both read the status, so both are dropped.
  WriteInPlace(config + "/" + kName, configJson("cfg"));
  types::EIDStatus other;
  other.UUIDandVersion.UUID = uuid();
  other.IID = 3;
  WriteInPlace(StatusPath(), other.EncodeJson());
  ConfigChange(M(kName));
  ConfigChange(D(kName));
  EXPECT_EQ(calls, Calls{});
}

// A dropped change leaves nothing behind in the dispatcher, so the later change reads the file
// afresh and is served as if it were the first.
TEST_F(DispatchTest, HalfWrittenFileCallsNothingUntilTheCompletingWrite) {
  std::string json = configJson("cfg");
  std::string path = config + "/" + kName;
  WriteInPlace(path, json.substr(0, json.size() / 2));
  ConfigChange(M(kName));
  EXPECT_EQ(calls, Calls{});
  EXPECT_NE(log.Text().find(" EIDConfig file: " + path), std::string::npos);

  WriteInPlace(path, json);
  ConfigChange(M(kName));
  EXPECT_EQ(calls, Calls{"create " + StatusPath() + " cfg"});
}

// Whatever sits under a *.json name, a bad file is logged and dropped; the main loop never
// blocks (a FIFO) and never reads an unbounded file.
TEST_F(DispatchTest, BadFilesAreLoggedAndDropped) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string logged;  // the log text just before the path
  };
  // A missing config is a failed read and is logged, unlike a missing status, which means create.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, " for "},
      {"empty", [](const std::string& p) { WriteInPlace(p, ""); }, " EIDConfig file: "},
      {"not JSON", [](const std::string& p) { WriteInPlace(p, "not json"); }, " EIDConfig file: "},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file for "},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, ": not a regular file for "},
      {"too large",
       [](const std::string& p) {
         // The JSON around the x's adds 18 bytes, so the file is just over the bound although its
         // text is well formed.
         WriteInPlace(p, "{\"DisplayName\":\"" + std::string(types::kMaxRecordFileSize, 'x') + "\"}");
       },
       " bytes for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs new directories, since mkfifo and mkdir fail on a name already in use.
    TempDir dirs;
    config = dirs.Subdir("config");
    status = dirs.Subdir("status");
    calls.clear();
    c.make(config + "/" + kName);
    ConfigChange(M(kName));
    EXPECT_NE(log.Text().find(c.logged + config + "/" + kName), std::string::npos);

    // The same on a status queue.
    c.make(status + "/" + kName);
    StatusChange(M(kName));
    std::string logged = c.logged;
    // Only decoding failures name the record type; read failures are worded alike on both queues.
    if (logged == " EIDConfig file: ") logged = " EIDStatus file: ";
    EXPECT_NE(log.Text().find(logged + status + "/" + kName), std::string::npos);
    EXPECT_EQ(calls, Calls{});
  }
}

// Dropping the five characters of ".json" from "a.b.json" leaves "a.b". A status queue does not
// compare the name with the record's UUID and IID, so this name is served.
TEST_F(DispatchTest, StatusChangesUseTheNameLessItsFinalSuffixAsKey) {
  WriteInPlace(status + "/a.b.json", statusJson("st"));
  StatusChange(M("a.b.json"));
  ::unlink((status + "/a.b.json").c_str());
  StatusChange(D("a.b.json"));
  // The deletion is served with the file already gone, because it needs only the key. The extra
  // parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(calls, (Calls{"status a.b st", "status-delete a.b"}));
}

// ".json", "..json" and "...json" would give the keys "", "." and "..": refused with a line before
// any file is read or any handler called, although the files hold records that would decode.
TEST_F(DispatchTest, NamesWhoseKeyIsNotOneFileNameCallNothing) {
  for (const std::string name : {".json", "..json", "...json"}) {
    SCOPED_TRACE(name);
    WriteInPlace(config + "/" + name, configJson("cfg"));
    WriteInPlace(status + "/" + name, statusJson("st"));
    // The deletion matters as much as the modification: on a status queue it reads no file, so the
    // name check alone keeps such a key from the handler.
    for (const Change& change : {M(name), D(name)}) {
      ConfigChange(change);
      StatusChange(change);
      EXPECT_TRUE(log.HasLine("Ignoring file <" + name + "> operation " + std::string(OpText(change.op)) +
                              ": its key is not a single file name"));
    }
    EXPECT_EQ(calls, Calls{});
  }
}

// A descriptor's readiness handed to a record dispatcher is a wiring fault: the agent ends.
TEST_F(DispatchTest, ADescriptorChangeIsFatal) {
  const Change readable{ChangeOp::kReadable, {}};
  // The statement runs in a child process, whose log is sent to stderr because that is where the
  // expected text is matched. The parent's log capture is untouched.
  EXPECT_EXIT((types::log::SetOutputFd(2), ConfigChange(readable)), ::testing::ExitedWithCode(1),
              "Unknown operation from Watcher: readable");
  EXPECT_EXIT((types::log::SetOutputFd(2), StatusChange(readable)), ::testing::ExitedWithCode(1),
              "Unknown operation from Watcher: readable");
}

}  // namespace
}  // namespace watch
