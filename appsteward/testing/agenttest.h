// Test support for the unit tests of the store, the instance machine and the clients: a fresh
// Agent with fresh directories (inside the tests' private namespace), the log captured, and
// helpers that build instance configs and play the sibling agents' status records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appsteward/agent.h"
#include "appsteward/clientfiles.h"
#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"
#include "types/types.h"

namespace appsteward::testing {

struct Image {
  std::string url;
  std::string sha;
  std::string target;  // "" is a disk
};

struct InstanceParams {
  std::string uuid = {};
  std::string version = "1";
  std::vector<Image> images = {};
  std::vector<uint32_t> iids = {};  // one overlay per IID
  bool activate = false;
  int underlays = 0;
};

// Instances and images the tests share.
inline const std::string kA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline const std::string kB = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
inline const Image kImageX{"https://images/x.qcow2", "aaaa", ""};
inline const Image kImageY{"https://images/y.qcow2", "bbbb", ""};
inline std::string Safename(const Image& i) { return types::UrlToSafename(i.url, i.sha); }

types::AppInstanceConfig MakeConfig(const InstanceParams& params);
types::Uuid U(const std::string& text);

bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> ListDir(const std::string& dir);

template <class T>
T ReadRecord(const std::string& path) {
  T record;
  types::Status s = record.DecodeJson(ReadFile(path));
  EXPECT_TRUE(s.ok()) << path << ": " << s.error().text;
  return record;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Everything logged or printed since the last ClearLog.
  std::string Log() const;
  void ClearLog();
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t CountLogged(const std::string& text) const;

  // The instance store's view, and the config handlers' entry points.
  void Create(const types::AppInstanceConfig& config) { agent->store.AddOrUpdateConfig(config.Key(), config); }
  void Delete(const std::string& uuid) { agent->store.RemoveConfig(uuid); }
  const types::AppInstanceStatus& Status(const std::string& uuid);
  types::AppInstanceStatus PublishedStatus(const std::string& uuid);

  // The sibling agents' answers, handed to the clients' status handlers.
  void FetcherSays(const std::string& safename, types::SwState state, const std::string& lastErr = "");
  void FetcherGone(const std::string& safename) { agent->Evaluate(agent->fetcher.OnStatusDeleted(safename)); }
  void ImgcheckSays(const std::string& safename, const std::string& sha, types::SwState state,
                    const std::string& lastErr = "");
  void ImgcheckGone(const std::string& safename) { agent->Evaluate(agent->imgcheck.OnStatusDeleted(safename)); }
  // The check status kept for digest `sha`, found by its digest alone.
  types::Result<types::VerifyImageStatus> CheckOfDigest(const std::string& sha) const {
    return agent->imgcheck.LookupVerifyImageStatusAny("no status has this safe name", sha);
  }
  void KeymintSays(const std::string& uuid, uint32_t iid, const std::string& eid = "fd00::1");
  void KeymintGone(const std::string& uuid, uint32_t iid);
  void NetweaverSays(const std::string& uuid, int ulnum, int olnum);
  void NetweaverGone(const std::string& uuid) { agent->Evaluate(agent->network.OnStatusDeleted(uuid)); }
  void VmrunnerSays(const std::string& uuid, bool activated, const std::vector<types::DiskStatus>& disks = {},
                    const std::string& lastErr = "");
  void VmrunnerGone(const std::string& uuid) { agent->Evaluate(agent->domain.OnStatusDeleted(uuid)); }
  void FreeUplinks(const std::vector<std::pair<std::string, bool>>& uplinks);

  // Places the checked image of digest `sha` where fetcher and imgcheck would put it.
  void PlaceVerified(const std::string& sha, const std::string& file = "image.qcow2");

  // Plays every sibling at once until the instance is installed (and running when activated).
  void Install(const InstanceParams& params);

  std::unique_ptr<Agent> agent;

 private:
  int logFd_ = -1;
};

}  // namespace appsteward::testing
