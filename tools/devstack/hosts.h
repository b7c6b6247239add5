// Host names of the test world, all in the reserved .test domain and all on loopback.
#pragma once

namespace devstack {
inline constexpr char kServiceHost[] = "api.orvane.test";
inline constexpr char kCheckHost[] = "check.orvane.test";
inline constexpr char kCheckHost2[] = "check2.orvane.test";
inline constexpr char kIpEchoHost[] = "ip.orvane.test";
inline constexpr char kHomeHost[] = "home.orvane.test";
inline constexpr char kPaymentHost[] = "pay.orvane.test";
inline constexpr char kRealityServerName[] = "www.orvane.test";
// The AmneziaWG server's address in the dev build's settings (ORVANE_AWG_HOST): its country's
// links name it, and nothing listens there (the dev build's helper stand-in forwards directly).
inline constexpr char kAwgHost[] = "127.0.0.66";
}  // namespace devstack
