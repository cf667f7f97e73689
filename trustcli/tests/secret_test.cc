// After DeinitClient and the library's unload no freed heap block holds
// any part of the key container (both private keys in clear).
#include <gtest/gtest.h>

#include <span>

#include "testing/freed_memory_watch.h"
#include "trustcli/tests/pki_world.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {
namespace {

TEST(AContainerKey, LeavesNoCopyInFreedMemory) {
  PkiWorld world;
  // libcertkit.so stays loaded (as in the service, which keeps it for the
  // process): its own singletons are not this library's to free.
  Certkit();
  world.Participant("desk", "100");
  const Bytes key = world.Key("desk");
  ASSERT_GT(key.size(), 96u);
  // The container's tail: private key material, not its name or header.
  const std::span<const uint8_t> marker(key.data() + key.size() - 48, 32);
  ::velt::testing::WatchFreedBlocksFor(marker);
  {
    const TrustApi& t = Trust();
    ASSERT_EQ(t.setKeyParam("veltca-100", key.data(), static_cast<uint32_t>(key.size())), 0);
    // A replaced key goes too.
    ASSERT_EQ(t.setKeyParam("veltca-100", key.data(), static_cast<uint32_t>(key.size())), 0);
    ClientContext* context = nullptr;
    ASSERT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &context), 0);
    ASSERT_EQ(t.DeinitClient(&context), 0);
    ASSERT_EQ(t.setKeyParam("veltca-100", key.data(), static_cast<uint32_t>(key.size())), 0);
    UnloadTrust();
  }
  EXPECT_EQ(::velt::testing::StopWatchingFreedBlocks(), 0);
}

}  // namespace
}  // namespace velt::trustcli::testing
