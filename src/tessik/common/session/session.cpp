// Session id and the connection context records.
#include "tessik/common/session/session.h"

#include <random>

#include "tessik/common/log/log.h"
#include "tessik/common/signal/done.h"

namespace tessik::session {

ID NewID() {
  // One generator per thread needs no lock. Ids are random and not checked against earlier ones,
  // so two sessions can draw the same id.
  thread_local std::mt19937 rng{std::random_device{}()};
  ID id = 0;
  while (id == 0) id = static_cast<ID>(rng());
  return id;
}

void Content::SetAttribute(const std::string& name, std::string value) {
  if (!Attributes) Attributes = std::make_shared<std::map<std::string, std::string>>();
  (*Attributes)[name] = std::move(value);
}

// A missing attribute and one set to the empty string look the same to the caller.
std::string Content::Attribute(const std::string& name) const {
  if (!Attributes) return "";
  auto it = Attributes->find(name);
  return it == Attributes->end() ? "" : it->second;
}

// The copy is shallow: the new Context shares the records of the old one, and only the named field
// differs.
#define TESSIK_WITH(Method, field, Type) \
  Context Context::Method(Type v) const { \
    Context c = *this;                    \
    c.field = std::move(v);               \
    return c;                             \
  }
TESSIK_WITH(WithID, id, ID)
TESSIK_WITH(WithInbound, inbound, std::shared_ptr<Inbound>)
TESSIK_WITH(WithOutbounds, outbounds, std::shared_ptr<std::vector<Outbound>>)
TESSIK_WITH(WithContent, content, std::shared_ptr<Content>)
TESSIK_WITH(WithAccessMessage, access, std::shared_ptr<log::AccessMessage>)
TESSIK_WITH(WithBufferPolicy, bufferPerConnection, std::int32_t)
TESSIK_WITH(WithCancel, cancel, std::shared_ptr<signal::Done>)
#undef TESSIK_WITH

Context SetForcedOutboundTag(const Context& ctx, const std::string& tag) {
  // When ctx already has a Content, the copy points to the same one, so the tag also shows through
  // ctx. Only a newly made Content belongs to the copy alone.
  Context c = ctx;
  if (!c.content) c.content = std::make_shared<Content>();
  c.content->SetAttribute(kForcedOutboundTag, tag);
  return c;
}

}  // namespace tessik::session
