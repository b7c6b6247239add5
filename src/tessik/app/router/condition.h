// The conditions a routing rule is made of, each answering one question about a connection.
// Everything here is built once and only read afterwards, so Apply is safe from any thread.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tessik/app/router/context.h"
#include "tessik/app/router/rule_config.h"
#include "tessik/common/errors/result.h"
#include "tessik/common/net/ip_set.h"
#include "tessik/common/strmatcher/mph_matcher.h"

namespace tessik::router {

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(const Context& ctx) const = 0;
};

// Holds when every member holds, tried in order.
class ConditionChan final : public Condition {
 public:
  void Add(std::unique_ptr<Condition> c) { members_.push_back(std::move(c)); }
  std::size_t Len() const { return members_.size(); }
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::unique_ptr<Condition>> members_;
};

class DomainMatcher final : public Condition {
 public:
  // Entries that cannot be used are logged and left out; the condition stands regardless.
  explicit DomainMatcher(const std::vector<DomainEntry>& entries);
  bool Apply(const Context& ctx) const override;
  bool MatchDomain(std::string_view lowerDomain) const { return group_.Match(lowerDomain); }

 private:
  strmatcher::MphMatcherGroup group_;
};

enum class Side { Local = 0, Source = 1, Target = 2, VlessRoute = 3 };

class IPMatcher final : public Condition {
 public:
  static Result<std::unique_ptr<IPMatcher>> New(const std::vector<GeoIP>& entries, Side side);
  bool Apply(const Context& ctx) const override;

 private:
  struct Member {
    net::IPSet set;
    bool reverse = false;
  };
  IPMatcher(std::vector<Member> members, Side side) : members_(std::move(members)), side_(side) {}
  std::vector<Member> members_;
  Side side_;
};

class NetworkMatcher final : public Condition {
 public:
  explicit NetworkMatcher(const std::vector<net::Network>& networks);
  bool Apply(const Context& ctx) const override;

 private:
  std::array<bool, 8> flags_{};
};

class PortMatcher final : public Condition {
 public:
  PortMatcher(std::vector<net::PortRange> ranges, Side side) : ports_(std::move(ranges)), side_(side) {}
  bool Apply(const Context& ctx) const override;

 private:
  net::MemoryPortList ports_;
  Side side_;
};

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(const std::vector<std::string>& tags);
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::string> tags_;
};

class ProtocolMatcher final : public Condition {
 public:
  explicit ProtocolMatcher(const std::vector<std::string>& protocols);
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::string> protocols_;
};

class UserMatcher final : public Condition {
 public:
  explicit UserMatcher(const std::vector<std::string>& emails);
  bool Apply(const Context& ctx) const override;

 private:
  std::vector<std::string> emails_;
};

// The chain of one rule in the fixed order: inbound tag, network, protocol, target port, source
// port, local port, VLESS route, user, target IP, source IP, local IP, domain. An empty chain is
// "this rule has no effective fields".
Result<std::unique_ptr<ConditionChan>> BuildCondition(const RuleConfig& rule);

}  // namespace tessik::router
