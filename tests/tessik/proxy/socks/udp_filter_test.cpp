// UDP relaying under password auth: allowed only while an authenticated association is open.
#include "tessik/proxy/socks/udp_filter.h"

#include <gtest/gtest.h>

namespace tessik::proxy::socks {
namespace {

TEST(SocksUdpFilter, AllowedOnlyWhileAnAssociationLives) {
  auto f = std::make_shared<UDPFilter>();
  EXPECT_FALSE(f->Check("127.0.0.1:5000"));
  auto first = f->Add("127.0.0.1:40000");
  EXPECT_TRUE(f->Check("127.0.0.1:5000"));  // the host counts, not the port
  EXPECT_FALSE(f->Check("127.0.0.2:5000"));
  auto second = f->Add("127.0.0.1:40001");
  first.reset();
  EXPECT_TRUE(f->Check("127.0.0.1:5000"));
  second.reset();
  EXPECT_FALSE(f->Check("127.0.0.1:5000"));
  auto v6 = f->Add("[::1]:40002");
  EXPECT_TRUE(f->Check("[::1]:9"));
}

}  // namespace
}  // namespace tessik::proxy::socks
