// The choice of a free uplink for downloads.
#include "types/networktypes.h"

#include <gtest/gtest.h>

#include <limits>

namespace types {
namespace {

// Starts from an empty vector, not nullopt, so uplinks({}) stands for a present but empty list and
// the absent case has to be passed as std::nullopt.
List<NetworkUplink> uplinks(std::initializer_list<std::pair<const char*, bool>> entries) {
  List<NetworkUplink> list{std::vector<NetworkUplink>{}};
  for (const auto& [name, free] : entries) list->push_back(NetworkUplink{name, free, std::nullopt});
  return list;
}

// Folds name and error into one string, so a single comparison covers both; the "error: " prefix
// keeps a failure apart from an empty interface name.
std::string pick(const List<NetworkUplink>& list, int64_t n) {
  Result<std::string> r = GetUplinkFree(list, n);
  return r.ok() ? *r : "error: " + r.error().text;
}

TEST(GetUplinkFree, PicksAmongFreeUplinksOnly) {
  const List<NetworkUplink> list = uplinks({{"eth0", false}, {"eth1", true}, {"wlan0", true}});
  struct Case {
    int64_t pick;
    const char* result;
  };
  // With two free uplinks, -1 % 2 stays -1, never meets 0 while counting down, and runs past the
  // end. The int64_t maximum is odd, giving remainder 1; the minimum is even, giving 0.
  const Case cases[] = {
      {0, "eth1"},
      {1, "wlan0"},
      {2, "eth1"},  // modulo the two free uplinks
      {3, "wlan0"},
      {-1, "error: GetUplinkFree past end"},  // the remainder keeps the sign
      {-2, "eth1"},                           // remainder 0
      {-3, "error: GetUplinkFree past end"},
      {std::numeric_limits<int64_t>::max(), "wlan0"},
      {std::numeric_limits<int64_t>::min(), "eth1"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick(list, c.pick), c.result) << c.pick;
}

// The zero count must be caught before the modulo, which would divide by zero, and before the
// absent list is dereferenced. That is also why -1 gives this error here and not "past end".
TEST(GetUplinkFree, NoFreeUplink) {
  EXPECT_EQ(pick(uplinks({{"eth0", false}, {"eth1", false}}), 0), "error: GetUplinkFree has no uplink");
  EXPECT_EQ(pick(uplinks({}), 0), "error: GetUplinkFree has no uplink");
  EXPECT_EQ(pick(std::nullopt, 0), "error: GetUplinkFree has no uplink");
  EXPECT_EQ(pick(std::nullopt, -1), "error: GetUplinkFree has no uplink");
  EXPECT_EQ(pick(uplinks({{"", true}}), 5), "");  // a free uplink without a name is still picked
}

// Takes the list through DecodeJson, so the JSON names are tested along with the choice.
TEST(GetUplinkFree, ReadFromTheDeviceStatus) {
  DeviceNetworkStatus d;
  ASSERT_TRUE(d.DecodeJson(R"({"UplinkStatus":[{"IfName":"eth0","Free":false},{"IfName":"wwan0","Free":true,)"
                           R"("Addrs":["10.0.0.2"]}]})")
                  .ok());
  EXPECT_EQ(pick(d.UplinkStatus, 0), "wwan0");
  DeviceNetworkStatus none;
  ASSERT_TRUE(none.DecodeJson(R"({"UplinkStatus":null})").ok());
  EXPECT_EQ(pick(none.UplinkStatus, 0), "error: GetUplinkFree has no uplink");
}

}  // namespace
}  // namespace types
