// Bridge argument rules, the command table and the envelope.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fresh_dir.h"
#include "orvane/bridge/bridge.h"
#include "orvane/json_text.h"
#include "orvane/settings/settings.h"
#include "orvane/state.h"

namespace orvane {
namespace {

using nlohmann::json;

// A body counts only if its whole text, outer whitespace aside, is one JSON array and it was not
// cut short. Otherwise the argument list is empty, with no error: a truncated ["a"] gives 0
// although it would parse.
TEST(BridgeArgs, OnlyOneCompleteArrayCounts) {
  struct Case {
    const char* body;
    bool truncated;
    size_t size;
  } cases[] = {
      {"[]", false, 0},
      {"[\"a\", 1, true]", false, 3},
      {" [\"a\"] \n", false, 1},
      {"", false, 0},
      {"not json", false, 0},
      {"{\"a\":1}", false, 0},
      {"\"text\"", false, 0},
      {"[\"a\"", false, 0},
      {"[\"a\"] [\"b\"]", false, 0},
      {"[\"a\"]", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BridgeArgs::FromBody(c.body, c.truncated).size(), c.size) << c.body;

  BridgeArgs a(json::parse(R"(["t", 1, true, null, false, ["x"]])"));
  EXPECT_EQ(a.text(0), "t");
  EXPECT_EQ(a.text(1), "");  // numbers are never converted
  EXPECT_EQ(a.text(9), "");
  // Only a JSON true is true. The text at 0, the number 1 and the missing index 9 all read as
  // false.
  EXPECT_FALSE(a.truth(0));
  EXPECT_FALSE(a.truth(1));
  EXPECT_TRUE(a.truth(2));
  EXPECT_FALSE(a.truth(4));
  EXPECT_FALSE(a.truth(9));
}

TEST(BridgeEnvelope, EscapesHtmlCharactersAndEndsWithLineFeed) {
  EXPECT_EQ(bridgeEnvelope(nullptr), "{\"r\":null}\n");
  EXPECT_EQ(bridgeEnvelope("</script><b>&"), "{\"r\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"}\n");
  // The keys come out sorted, because nlohmann::json keeps objects in a std::map by default, so
  // "since" precedes "state" whatever the order given.
  EXPECT_EQ(bridgeEnvelope(json{{"state", "off"}, {"since", 0}}), "{\"r\":{\"since\":0,\"state\":\"off\"}}\n");
  EXPECT_EQ(bridgeEnvelope(true), "{\"r\":true}\n");
  // The byte 0xff is never valid UTF-8 and becomes U+FFFD, while e2 80 a8 is U+2028 and is
  // escaped.
  EXPECT_EQ(jsonQuote("a\x01\xff\xe2\x80\xa8z"), "\"a\\u0001\\ufffd\\u2028z\"");
}

// The commands work on the globals dataDir and st, so each test starts from a fresh directory and
// a default State.
class BridgeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir = testing::freshDir("bridge");
    st = State{};
  }
  void TearDown() override {
    std::filesystem::remove_all(dataDir);
    dataDir.clear();
  }
  // The arguments go in as raw body text, so a test can also send a body that does not parse.
  static json run(const std::string& name, const char* args) {
    return runBridgeCommand(name, BridgeArgs::FromBody(args, false));
  }
  // A missing file reads as empty text.
  std::string file() {
    std::ifstream in(dataDir + "/state.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(BridgeCommands, GetAndSet) {
  EXPECT_EQ(run("get", R"(["node"])"), "");
  EXPECT_EQ(run("get", R"(["node","x"])"), "x");
  EXPECT_EQ(run("get", R"(["traffic"])"), "");
  // The key 5 is not text and reads as "", which is not stored yet, so the default "d" comes back.
  EXPECT_EQ(run("get", R"([5,"d"])"), "d");
  EXPECT_EQ(run("set", R"(["node",""])"), nullptr);
  EXPECT_EQ(run("get", R"(["node","x"])"), "");  // present, though empty
  EXPECT_EQ(run("set", R"(["n",5])"), nullptr);
  EXPECT_EQ(st.UI.at("n"), "");
  // With no arguments, key and value both read as "", so an entry with an empty name is stored.
  EXPECT_EQ(run("set", "this is not json"), nullptr);
  EXPECT_EQ(st.UI.count(""), 1u);
  EXPECT_EQ(st.UI.at(""), "");
  EXPECT_EQ(file(), encodeState(st));
}

TEST_F(BridgeCommands, TruthArguments) {
  EXPECT_EQ(run("getBool", R"(["killSwitch",1])"), false);
  EXPECT_EQ(run("getBool", R"(["killSwitch",true])"), true);
  EXPECT_EQ(run("setBool", R"(["killSwitch","yes"])"), nullptr);
  EXPECT_EQ(st.Bools.at("killSwitch"), false);
  // The stored false wins over the default true, which applies only while the key is absent.
  EXPECT_EQ(run("getBool", R"(["killSwitch",true])"), false);
  EXPECT_EQ(run("setBool", R"(["allTraffic",true])"), nullptr);
  EXPECT_EQ(run("getBool", R"(["allTraffic"])"), true);
  EXPECT_NE(file().find("\"allTraffic\": true"), std::string::npos);
}

TEST_F(BridgeCommands, Session) {
  EXPECT_EQ(run("hasSession", "[]"), false);
  st.Session = "cookie";
  st.Link = "vless://x";
  st.UI = {{"deviceId", "d1"}, {"node", "de"}};
  EXPECT_EQ(run("hasSession", "[]"), true);
  EXPECT_EQ(run("clearSession", "[]"), nullptr);
  EXPECT_EQ(st.Session, "");
  EXPECT_EQ(st.Link, "");
  // Comparing the whole map shows that deviceId is erased, not just emptied, and that node
  // survives.
  EXPECT_EQ(st.UI, (std::map<std::string, std::string>{{"node", "de"}}));
  EXPECT_EQ(file(), encodeState(st));
}

TEST_F(BridgeCommands, FixedAnswersAndUnknownNames) {
  EXPECT_EQ(run("version", "[]"), "1.0.26");
  EXPECT_EQ(run("platform", "[]"), "windows");
  EXPECT_EQ(run("deviceName", "[]").get<std::string>().rfind("Windows ", 0), 0u);
  for (const char* name : {"nope", "Version", "version/", "", "updateStart", "vpnReapply"})
    EXPECT_EQ(run(name, "[]"), nullptr) << name;
  // The directory was fresh, so a file here would mean that one of these calls saved the state.
  EXPECT_FALSE(std::filesystem::exists(dataDir + "/state.json"));
}

// The page learns the service's address, the support and payment settings only from this command.
TEST_F(BridgeCommands, PageSettingsCarryTheBuildSettings) {
  json s = run("pageSettings", "[]");
  EXPECT_EQ(s.at("service"), settings().serviceOrigin);
  EXPECT_EQ(s.at("supportChat"), settings().supportChatUrl);
  EXPECT_EQ(s.at("telegramGroup"), settings().telegramGroupUrl);
  ASSERT_TRUE(s.at("paymentDomains").is_array());
  // Without this check the loop below would pass on an empty list.
  EXPECT_FALSE(s.at("paymentDomains").empty());
  for (const auto& d : s.at("paymentDomains")) {
    EXPECT_TRUE(d.is_string());
    // A space or comma would mean several domains were left joined in one entry.
    EXPECT_EQ(d.get<std::string>().find_first_of(" ,"), std::string::npos) << d;
  }
  EXPECT_EQ(s.at("shareHosts").size(), 4u);
}

}  // namespace
}  // namespace orvane
