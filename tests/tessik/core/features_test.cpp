// Features by role, resolutions that wait for their roles, and the settings-object registry.
#include <gtest/gtest.h>

#include "tessik/core/instance.h"
#include "tessik/features/policy/policy.h"
#include "tessik/features/stats/stats.h"

namespace tessik::core {
namespace {

struct FakeOutboundProxy final : proxy::Outbound {
  boost::asio::awaitable<Error> Process(session::Context, buf::Link, std::shared_ptr<internet::Dialer>) override {
    co_return Error{};
  }
};

TEST(Registry, RegistersOnceAndNamesUnknownTypes) {
  Registry r;
  auto make = [](const CreateContext&, const config::FreedomConfig&) -> Result<std::shared_ptr<proxy::Object>> {
    return std::shared_ptr<proxy::Object>(std::make_shared<FakeOutboundProxy>());
  };
  EXPECT_FALSE(r.Register<config::FreedomConfig>(make));
  Error again = r.Register<config::FreedomConfig>(make);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "tessik.proxy.freedom.Config is already registered");

  CreateContext ctx;
  auto ok = r.CreateObject(ctx, config::ProxySettings{config::FreedomConfig{}});
  ASSERT_TRUE(ok.Ok());
  EXPECT_NE(std::dynamic_pointer_cast<proxy::Outbound>(*ok), nullptr);
  auto missing = r.CreateObject(ctx, config::ProxySettings{config::BlackholeConfig{}});
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.error().Message(), "tessik.proxy.blackhole.Config is not registered");
}

}  // namespace
}  // namespace tessik::core
