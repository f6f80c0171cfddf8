// Test support for the appsteward unit tests.
#include "appsteward/testing/agenttest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "appsteward/fixeddirs.h"
#include "types/dirs.h"
#include "types/testing/loghooks.h"

namespace appsteward::testing {

namespace fs = std::filesystem;

// Bad text fails the test without stopping it and gives an empty UUID. ASSERT is not possible
// here, since it needs a function that returns void.
types::Uuid U(const std::string& text) {
  types::Result<types::Uuid> u = types::ParseUuid(text);
  EXPECT_TRUE(u.ok()) << text;
  return u ? *u : types::Uuid{};
}

// The image list is present even when empty, but overlay and underlay lists stay absent unless
// asked for. The store treats absent and empty as different, so changing this changes what counts
// as an update.
types::AppInstanceConfig MakeConfig(const InstanceParams& params) {
  types::AppInstanceConfig c;
  c.UUIDandVersion.UUID = U(params.uuid);
  c.UUIDandVersion.Version = params.version;
  // The first eight characters are the UUID's first group, which gives names like app-6ba7b810.
  c.DisplayName = "app-" + params.uuid.substr(0, 8);
  c.FixedResources.Memory = 512;
  c.FixedResources.VCpus = 1;
  c.Activate = params.activate;
  c.StorageConfigList.emplace();
  for (const Image& image : params.images) {
    types::StorageConfig sc;
    sc.DownloadURL = image.url;
    sc.ImageSha256 = image.sha;
    sc.Target = image.target;
    sc.Format = "qcow2";
    sc.MaxSize = 1 << 20;
    c.StorageConfigList->push_back(sc);
  }
  if (!params.iids.empty()) {
    c.OverlayNetworkList.emplace();
    for (uint32_t iid : params.iids) {
      types::EIDOverlayConfig ec;
      ec.IID = iid;
      ec.Allocate = true;
      c.OverlayNetworkList->push_back(ec);
    }
  }
  if (params.underlays > 0) {
    c.UnderlayNetworkList.emplace();
    for (int i = 0; i < params.underlays; ++i) c.UnderlayNetworkList->emplace_back();
  }
  return c;
}

// Looks at the link itself and not its target, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// A missing file reads as an empty string, the same as an empty one; use Exists where the
// difference matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code the loop simply does not run for a missing directory, and the caller gets
  // an empty list. The system returns entries in no fixed order, hence the sort.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void AgentTest::SetUp() {
  // The namespace's /var/tmp and /run are ours alone: start every test from empty directories.
  for (const char* root : {"/var/tmp", "/run"}) {
    std::error_code ec;
    // Removes the entries but keeps the two roots; errors are ignored, and a directory that cannot
    // be prepared afterwards fails the test below.
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  }
  // Directories come before the Agent is made. A fatal failure in SetUp makes gtest skip the test
  // body.
  for (const char* dir : kOwnedDirs) ASSERT_TRUE(types::PrepareDirectory(dir, true).ok()) << dir;
  ASSERT_TRUE(types::PrepareDirectory(kDeviceNetworkStatusDir, true).ok());
  ASSERT_TRUE(types::PrepareDirectory("/var/tmp/appsteward/downloads/verified", true).ok());
  // The log is kept in memory, so clearing the directories cannot touch it.
  logFd_ = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(logFd_, 0);
  // Redirected before the Agent exists, so lines logged while it is constructed are captured too.
  types::log::SetOutputFd(logFd_);
  agent = std::make_unique<Agent>();
}

void AgentTest::TearDown() {
  // The order matters: logging returns to standard output first, the captured text is read while
  // its descriptor is open, and the Agent goes last, so anything it logs on destruction does not
  // hit a closed descriptor.
  types::log::SetOutputFd(1);
  if (HasFailure()) std::fprintf(stderr, "---- log of the failed test ----\n%s\n", Log().c_str());
  ::close(logFd_);
  agent.reset();
}

std::string AgentTest::Log() const {
  // Seeking to the end gives the size and leaves the offset where the next log line belongs; pread
  // then reads from 0 without moving it.
  off_t size = ::lseek(logFd_, 0, SEEK_END);
  std::string text(static_cast<size_t>(size), '\0');
  ssize_t n = ::pread(logFd_, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

void AgentTest::ClearLog() {
  // Truncating does not move the write offset. Without the seek that follows, the next line would
  // land at the old offset, behind a gap of zero bytes.
  EXPECT_EQ(::ftruncate(logFd_, 0), 0);
  ::lseek(logFd_, 0, SEEK_SET);
}

size_t AgentTest::CountLogged(const std::string& text) const {
  std::string log = Log();
  size_t n = 0;
  // Continues behind each match, so overlapping matches count once. The text must not be empty, or
  // the position would never advance.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

const types::AppInstanceStatus& AgentTest::Status(const std::string& uuid) {
  const types::AppInstanceStatus* s = agent->store.LookupStatus(uuid);
  // Static so that the returned reference stays valid after a failed lookup; the test goes on with
  // an empty status and is marked failed.
  static const types::AppInstanceStatus none;
  EXPECT_NE(s, nullptr) << "no status for " << uuid;
  return s ? *s : none;
}

types::AppInstanceStatus AgentTest::PublishedStatus(const std::string& uuid) {
  return ReadRecord<types::AppInstanceStatus>(StatusFilename(uuid));
}

void AgentTest::FetcherSays(const std::string& safename, types::SwState state, const std::string& lastErr) {
  types::FetcherStatus st;
  st.Safename = safename;
  st.State = state;
  st.LastErr = lastErr;
  if (!lastErr.empty()) st.LastErrTime = types::Time::Now();
  // The handler returns what the new status affects, and Evaluate works on it at once. The other
  // sibling helpers go the same way, except FreeUplinks.
  agent->Evaluate(agent->fetcher.OnStatusModified(st));
}

void AgentTest::ImgcheckSays(const std::string& safename, const std::string& sha, types::SwState state,
                             const std::string& lastErr) {
  types::VerifyImageStatus st;
  st.Safename = safename;
  st.ImageSha256 = sha;
  st.State = state;
  st.RefCount = 1;
  st.LastErr = lastErr;
  if (!lastErr.empty()) st.LastErrTime = types::Time::Now();
  agent->Evaluate(agent->imgcheck.OnStatusModified(st));
}

void AgentTest::KeymintSays(const std::string& uuid, uint32_t iid, const std::string& eid) {
  types::EIDStatus st;
  st.UUIDandVersion.UUID = U(uuid);
  st.IID = iid;
  st.Allocate = true;
  types::Result<types::IpAddr> ip = types::ParseIp(eid);
  EXPECT_TRUE(ip.ok());
  if (ip) st.EID = *ip;
  st.LispSignature = "sig";
  agent->Evaluate(agent->identity.OnStatusModified(st));
}

void AgentTest::KeymintGone(const std::string& uuid, uint32_t iid) {
  // Only the EID with this IID is reported gone; other IIDs of the instance need a call each.
  agent->Evaluate(agent->identity.OnStatusDeleted(types::EidKey(U(uuid), iid)));
}

void AgentTest::NetweaverSays(const std::string& uuid, int ulnum, int olnum) {
  types::AppNetworkStatus st;
  st.UUIDandVersion.UUID = U(uuid);
  // An arbitrary number that tests find again as AppNum in the vmrunner config.
  st.AppNum = 7;
  st.UlNum = ulnum;
  st.OlNum = olnum;
  st.UnderlayNetworkList.emplace();
  // Names count from 0, so one underlay gives bu0 and vu0. A count of 0 leaves the list present
  // but empty.
  for (int i = 0; i < ulnum; ++i) {
    types::UnderlayNetworkStatus ul;
    ul.Bridge = "bu" + std::to_string(i);
    ul.Vif = "vu" + std::to_string(i);
    st.UnderlayNetworkList->push_back(ul);
  }
  st.OverlayNetworkList.emplace();
  for (int i = 0; i < olnum; ++i) {
    types::OverlayNetworkStatus ol;
    ol.Bridge = "bo" + std::to_string(i);
    ol.Vif = "vo" + std::to_string(i);
    st.OverlayNetworkList->push_back(ol);
  }
  agent->Evaluate(agent->network.OnStatusModified(st));
}

void AgentTest::VmrunnerSays(const std::string& uuid, bool activated, const std::vector<types::DiskStatus>& disks,
                             const std::string& lastErr) {
  types::DomainStatus st;
  st.UUIDandVersion.UUID = U(uuid);
  st.Activated = activated;
  st.DiskStatusList = disks;
  st.LastErr = lastErr;
  if (!lastErr.empty()) st.LastErrTime = types::Time::Now();
  agent->Evaluate(agent->domain.OnStatusModified(st));
}

void AgentTest::FreeUplinks(const std::vector<std::pair<std::string, bool>>& uplinks) {
  types::DeviceNetworkStatus dns;
  dns.UplinkStatus.emplace();
  for (const auto& [name, free] : uplinks) {
    types::NetworkUplink u;
    u.IfName = name;
    u.Free = free;
    dns.UplinkStatus->push_back(u);
  }
  // Unlike the status helpers, this hands nothing to Evaluate; it only tells the fetcher client
  // about the uplinks.
  agent->fetcher.OnDeviceNetworkModified("global", dns);
}

void AgentTest::PlaceVerified(const std::string& sha, const std::string& file) {
  // No separator is added, so kVerifiedDir has to end in a slash.
  std::string dir = std::string(kVerifiedDir) + sha;
  fs::create_directories(dir);
  std::ofstream(dir + "/" + file) << "image";
}

// Answers in the order the instance needs them: images, EIDs, network, domain. Without activate it
// stops after the EIDs.
void AgentTest::Install(const InstanceParams& params) {
  Create(MakeConfig(params));
  for (const Image& image : params.images) {
    std::string safename = types::UrlToSafename(image.url, image.sha);
    PlaceVerified(image.sha);
    // An image that an earlier instance brought in already has its statuses and is not answered
    // again. After installing kA with kImageX, installing kB with it relies on Create finding
    // those statuses.
    if (agent->fetcher.LookupFetcherStatus(safename) == nullptr) FetcherSays(safename, types::SwStateDownloaded);
    if (!agent->imgcheck.LookupVerifyImageStatus(safename).ok()) {
      ImgcheckSays(safename, image.sha, types::SwStateVerified);
    }
  }
  for (uint32_t iid : params.iids) KeymintSays(params.uuid, iid);
  if (params.activate) {
    // The counts come from the same parameters as the config, so the network answer has one bridge
    // for each requested network.
    NetweaverSays(params.uuid, params.underlays, static_cast<int>(params.iids.size()));
    VmrunnerSays(params.uuid, true);
  }
}

}  // namespace appsteward::testing
