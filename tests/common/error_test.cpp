#include "base/error.h"

#include <gtest/gtest.h>

#include "relay/errors.h"

namespace vrx {
namespace {

TEST(ErrorTest, WrapBuildsAChainAndKeepsTheIdentity) {
  const Error inner = relay::ErrNodeNotFound;
  const Error once = inner.Wrap("lookup {}: ", "ab");
  const Error twice = once.Wrap("api: ");
  EXPECT_EQ(twice.Message(), "api: lookup ab: relay: node not found");
  EXPECT_TRUE(twice.Is(relay::ErrNodeNotFound));
  EXPECT_FALSE(twice.Is(relay::ErrNodeAlreadyExists));
  EXPECT_EQ(fmt::format("{}", twice), twice.Message());
}

TEST(ErrorTest, PlatformCodesKeepTheirIdentity) {
  const auto code = std::make_error_code(std::errc::address_in_use);
  const Error e = Error::FromCode(code).Wrap("relay: listen failed on {}: ", ":5355");
  EXPECT_TRUE(e.Is(code));
  EXPECT_EQ(e.Message(), "relay: listen failed on :5355: " + code.message());
}

TEST(ErrorTest, AnErrorWithoutIdentityMatchesNothing) {
  const Error plain = Errorf("config: {}", "broken");
  EXPECT_FALSE(plain.Is(plain));
  EXPECT_FALSE(plain.Is(std::error_code{}));
  EXPECT_FALSE(relay::ErrNodeNotFound.Is(std::error_code{}));
}

}  // namespace
}  // namespace vrx
