// With QZ_AES_PORTABLE set, every codec of the run uses the portable rounds:
// CTest runs the whole cipher suite once more that way.
#include <gtest/gtest.h>

#include <cstdlib>

#include "aes.h"

namespace {

class PortableRounds : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QZ_AES_PORTABLE") != nullptr) SetAesInstructionsAllowed(false);
  }
  void TearDown() override { SetAesInstructionsAllowed(true); }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new PortableRounds);

}  // namespace

namespace {

TEST(AesPath, CodecsFollowTheRunsChoice) {
  TAES aes(128);
  TMemoryStream store(std::string(16, 'k'));
  auto key = aes.ReadKey(store);
  auto codec = std::dynamic_pointer_cast<TAESBlockCodec>(aes.NewBlockCodec(*key));
  ASSERT_NE(codec, nullptr);
  const bool portable = std::getenv("QZ_AES_PORTABLE") != nullptr;
  EXPECT_EQ(codec->UsesInstructions(), AesInstructionsAvailable() && !portable);
}

}  // namespace
