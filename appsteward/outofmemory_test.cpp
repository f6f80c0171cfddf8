// Running out of memory on one config: reading it or building its records fails, the config is
// refused (in its status where it got that far), and the agent goes on serving the others.
// This test program replaces operator new so that, while armed, every allocation of at least a
// chosen size fails as it would under a memory limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "appsteward/confighandlers.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/store.h"
#include "appsteward/testing/agenttest.h"
#include "types/appinstancetypes.h"
#include "watch/dispatch.h"

namespace {

// 0: every allocation is served; otherwise allocations of at least this many bytes fail.
std::atomic<size_t> failAllocationsFrom{0};

}  // namespace

namespace {

// nullptr where the allocation fails.
void* allocate(size_t size) noexcept {
  const size_t bound = failAllocationsFrom.load(std::memory_order_relaxed);
  if (bound != 0 && size >= bound) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every plain form is replaced, so that what one form allocates any other form may free (the
// libraries allocate with some forms, the compiler frees with others).
void* operator new(size_t size) { return allocateOrThrow(size); }
void* operator new[](size_t size) { return allocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace appsteward::testing {
namespace {

constexpr size_t kLargeName = 1 << 20;        // a display name the config holds
constexpr size_t kFailFrom = kLargeName / 2;  // what the "memory limit" still serves

// Fails the large allocations for as long as it lives.
struct ShortOfMemory {
  ShortOfMemory() { failAllocationsFrom = kFailFrom; }
  ~ShortOfMemory() { failAllocationsFrom = 0; }
};

using OutOfMemoryTest = AgentTest;

TEST_F(OutOfMemoryTest, AConfigWhoseRecordsCannotBeBuiltIsRefusedAndTheNextIsServed) {
  types::AppInstanceConfig large = MakeConfig({.uuid = kB, .images = {kImageX}});
  large.DisplayName.assign(kLargeName, 'n');
  {
    ShortOfMemory limit;
    handleCreate(*agent, StatusFilename(kB), large);
  }
  EXPECT_TRUE(Logged("Refusing config " + kB + ": not enough memory to build its records\n")) << Log();
  const types::AppInstanceStatus refused = PublishedStatus(kB);
  EXPECT_EQ(refused.Error, "config refused: not enough memory to build its records");
  EXPECT_EQ(refused.State, types::SwStateFailed);
  EXPECT_EQ(agent->store.LookupConfig(kB), nullptr);

  types::AppInstanceConfig next = MakeConfig({.uuid = kA, .images = {kImageX}});
  handleCreate(*agent, StatusFilename(kA), next);
  ASSERT_NE(agent->store.LookupConfig(kA), nullptr);
  EXPECT_EQ(PublishedStatus(kA).Error, "");
}

TEST_F(OutOfMemoryTest, AConfigFileThatCannotBeReadDropsItsLineOnly) {
  types::AppInstanceConfig large = MakeConfig({.uuid = kB, .images = {kImageX}});
  large.DisplayName.assign(kLargeName, 'n');
  std::ofstream(std::string(kConfigDir) + "/" + kB + ".json") << large.EncodeJson();
  int created = 0;
  const watch::ConfigHandlers<types::AppInstanceConfig, types::AppInstanceStatus> handlers{
      .create = [&](const std::string&, types::AppInstanceConfig&) { ++created; },
      .modify = [&](const std::string&, types::AppInstanceConfig&, types::AppInstanceStatus&) { ++created; },
  };
  const watch::Change change{watch::ChangeOp::kModified, kB + ".json"};
  {
    ShortOfMemory limit;
    watch::DispatchConfigChange(change, kConfigDir, kStatusDir, handlers);
  }
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(
      Logged("Not enough memory to read AppInstanceConfig file: " + std::string(kConfigDir) + "/" + kB + ".json\n"))
      << Log();

  watch::DispatchConfigChange(change, kConfigDir, kStatusDir, handlers);
  EXPECT_EQ(created, 1);  // with memory back, the same file is served
}

}  // namespace
}  // namespace appsteward::testing
