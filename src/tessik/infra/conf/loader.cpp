// The format registry and the JSON loader: read the document, then build the core `Config` in
// the order the core instance creates its features.
#include "tessik/infra/conf/loader.h"

#include <map>
#include <mutex>

#include "tessik/infra/conf/builders.h"
#include "tessik/infra/conf/json/comment_filter.h"
#include "tessik/infra/conf/json/position.h"
#include "tessik/infra/conf/json/reader.h"

namespace tessik::conf {
namespace {

// Picks a loader by format name and, for JSON, turns the bytes into a Config. LoadConfig looks the
// name up in a shared registry, whose maps are guarded by mu, and runs the loader. LoadJSONConfig
// filters comments, reads the tree and hands it to build, which checks the sections and fills
// cfg.App, cfg.Inbound and cfg.Outbound in a fixed order. Syntax and decode errors are given a
// position in the filtered text where there is one; build errors are not.
struct Registry {
  std::mutex mu;
  std::map<std::string, ConfigLoader> byName;
  std::map<std::string, std::string> byExtension;
};

// The caller holds r.mu, except while registry() is still creating the object. The name and all
// extensions are checked before anything is stored, so a refused registration changes nothing.
Error registerLocked(Registry& r, std::string_view name, std::vector<std::string> extensions, ConfigLoader loader) {
  std::string key = ToLower(name);
  if (r.byName.count(key)) return errors::New(name, " already registered.");
  for (const std::string& ext : extensions) {
    std::string e = ToLower(ext);
    if (auto it = r.byExtension.find(e); it != r.byExtension.end())
      return errors::New(ext, " already registered to ", it->second);
  }
  for (const std::string& ext : extensions) r.byExtension[ToLower(ext)] = key;
  r.byName[key] = std::move(loader);
  return {};
}

Registry& registry() {
  // Built once on first use and kept until the process ends, so it can still be used while other
  // statics are destroyed. Calling RegisterConfigLoader here would re-enter this initializer,
  // hence the direct registerLocked.
  static Registry* r = [] {
    auto* reg = new Registry;
    (void)registerLocked(*reg, "JSON", {"json"}, LoadJSONConfig);
    return reg;
  }();
  return *r;
}

// Top-level features that this core does not have: accepted when empty, refused otherwise.
Error refuseFeature(Ctx& ctx, const Value& root, std::string_view name) {
  const Value* v = root.Find(name);
  if (!v) return {};
  // {} passes, while [] goes on to the unknown id error; a string or number is a type error.
  if (v->kind == json::Kind::Object && v->members.empty()) return {};
  if (v->kind != json::Kind::Object && v->kind != json::Kind::Array) return TypeError(ctx, *v, name, "object");
  return errors::New("unknown config id: ", name);
}

Result<config::Config> build(Ctx& ctx, const Value& root) {
  config::Config cfg;
  if (Error e = ExpectObject(ctx, root, "")) return e;

  // 1. Post-processing: fake DNS would rewrite the configuration; this core has none.
  if (Error e = refuseFeature(ctx, root, "fakeDns")) {
    return errors::New("failed to post-process configuration file")
        .Base(errors::New("Rejected by Postprocessing Stage ", "FakeDNSPostProcessingStage").Base(e));
  }

  const Value *log = nullptr, *inbounds = nullptr, *outbounds = nullptr, *routing = nullptr, *policy = nullptr,
              *stats = nullptr, *transport = nullptr;
  // All the getters run before the loop starts; the first error in list order is returned. A
  // pointer left null means the section is not there.
  for (Error e : {GetObject(ctx, root, "log", log), GetArray(ctx, root, "inbounds", inbounds),
                  GetArray(ctx, root, "outbounds", outbounds), GetObject(ctx, root, "routing", routing),
                  GetObject(ctx, root, "policy", policy), GetObject(ctx, root, "stats", stats),
                  GetObject(ctx, root, "transport", transport)}) {
    if (e) return e;
  }

  // 2. Managers first, then statistics.
  cfg.App.emplace_back(config::DispatcherConfig{});
  cfg.App.emplace_back(config::InboundManagerConfig{});
  cfg.App.emplace_back(config::OutboundManagerConfig{});
  for (std::string_view f : {"api", "metrics"})
    if (Error e = refuseFeature(ctx, root, f)) return e;
  if (stats) cfg.App.emplace_back(config::StatsConfig{});

  // 3. The log goes in front so that it starts first.
  if (log) {
    auto lc = BuildLog(ctx, *log);
    if (!lc) return lc.error();
    // Gives the order log, dispatcher, inbound and outbound managers, then stats if asked for.
    cfg.App.insert(cfg.App.begin(), std::move(*lc));
  } else {
    cfg.App.insert(cfg.App.begin(), config::LogConfig{});
  }

  // 4. Router, DNS, policy and the further features.
  if (routing) {
    auto rc = BuildRouter(ctx, *routing);
    if (!rc) return errors::New("failed to build routing configuration").Base(rc.error());
    cfg.App.emplace_back(std::move(*rc));
  }
  if (Error e = refuseFeature(ctx, root, "dns")) return e;
  if (policy) {
    auto pc = BuildPolicy(ctx, *policy);
    if (!pc) return errors::New("failed to build policy configuration").Base(pc.error());
    cfg.App.emplace_back(std::move(*pc));
  }
  for (std::string_view f : {"reverse", "observatory", "burstObservatory", "version"})
    if (Error e = refuseFeature(ctx, root, f)) return e;

  // 5. The global transport object is gone.
  if (transport && !transport->members.empty())
    return RemovedFeature("Global transport config", "streamSettings in inbounds and outbounds");

  // 6, 7. Handlers in document order.
  if (inbounds) {
    for (const Value& item : inbounds->items) {
      // A null entry is built as an empty object, not skipped.
      const Value& in = item.IsNull() ? json::EmptyObject() : item;
      if (Error e = ExpectObject(ctx, in, "inbounds")) return e;
      std::string tag;
      // Read ahead of BuildInbound so that its error can name the tag.
      if (Error e = GetString(ctx, in, "tag", tag)) return e;
      auto ic = BuildInbound(ctx, in);
      if (!ic) return errors::New("failed to build inbound config with tag ", tag).Base(ic.error());
      cfg.Inbound.push_back(std::move(*ic));
    }
  }
  if (outbounds) {
    for (const Value& item : outbounds->items) {
      const Value& out = item.IsNull() ? json::EmptyObject() : item;
      if (Error e = ExpectObject(ctx, out, "outbounds")) return e;
      std::string tag;
      if (Error e = GetString(ctx, out, "tag", tag)) return e;
      auto oc = BuildOutbound(ctx, out);
      if (!oc) return errors::New("failed to build outbound config with tag ", tag).Base(oc.error());
      cfg.Outbound.push_back(std::move(*oc));
    }
  }
  return cfg;
}

Error readError(std::string_view text, std::optional<std::size_t> offset, Error cause) {
  if (offset) {
    if (auto pos = json::FindPosition(text, *offset)) {
      return errors::New("failed to read config file at line ", pos->line, " char ", pos->ch).Base(cause);
    }
  }
  return errors::New("failed to read config file").Base(cause);
}

}  // namespace

Error RegisterConfigLoader(std::string_view name, std::vector<std::string> extensions, ConfigLoader loader) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return registerLocked(r, name, std::move(extensions), std::move(loader));
}

Result<config::Config> LoadConfig(std::string_view formatName, const ConfigInput& input) {
  const auto* bytes = std::get_if<std::string_view>(&input);
  // Of the input's alternatives, only bytes in memory are accepted.
  if (!bytes) return errors::New("Unable to load config");
  ConfigLoader loader;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.byName.find(ToLower(formatName));
    if (it == r.byName.end()) return errors::New("Unable to load config in", formatName);
    // Copied so that the loader runs after the lock is released; one that registers another format
    // would otherwise block on mu.
    loader = it->second;
  }
  return loader(*bytes);
}

Result<config::Config> LoadJSONConfig(std::string_view bytes) {
  // Must stay alive and unchanged to the end: the tree and the errors hold offsets into this
  // filtered text, not into bytes.
  std::string text = json::FilterComments(bytes);
  json::ReadResult doc = json::Read(text);
  if (doc.error) {
    std::optional<std::size_t> offset;
    // An early end has no bad byte to point at.
    if (!doc.error->atEnd) offset = doc.error->offset;
    return readError(text, offset, errors::New(doc.error->message));
  }
  Ctx ctx;
  ctx.text = text;
  auto cfg = build(ctx, doc.value);
  // A recorded decode failure comes first, whatever build returned, because it has an offset to
  // report.
  if (ctx.decodeFailed) return readError(text, ctx.decodeOffset, ctx.decodeError);
  if (!cfg) return errors::New("failed to parse json config").Base(cfg.error());
  return cfg;
}

}  // namespace tessik::conf
