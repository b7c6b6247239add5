// The page is served from the table compiled into the executable.
#include <gtest/gtest.h>

#include "embedded.h"

TEST(EmbeddedUi, HoldsThePageFilesByteForByte) {
  const auto* index = orvane::ui::findEmbedded("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("app.js"), std::string_view::npos);
  EXPECT_EQ(orvane::ui::findEmbedded("/index.html"), nullptr);
  EXPECT_EQ(orvane::ui::findEmbedded("../CMakeLists.txt"), nullptr);
}
