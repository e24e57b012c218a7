// The version export against the header's numbers.
#include <gtest/gtest.h>

#include <string>

#include "tonebeacon.h"

namespace tonebeacon {
namespace {

TEST(Version, TheLibraryReportsTheHeadersNumbers) {
  const std::string expected = std::to_string(TONEBEACON_VERSION_MAJOR) + "." +
                               std::to_string(TONEBEACON_VERSION_MINOR) + "." +
                               std::to_string(TONEBEACON_VERSION_PATCH);
  ASSERT_NE(TonebeaconVersion(), nullptr);
  EXPECT_EQ(std::string(TonebeaconVersion()), expected);
  EXPECT_EQ(TonebeaconVersion(), TonebeaconVersion());  // one static string
}

}  // namespace
}  // namespace tonebeacon
