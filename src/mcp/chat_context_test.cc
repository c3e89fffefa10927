#include "mcp/chat_context.h"

#include <gtest/gtest.h>

namespace velmora::mcp {
namespace {

TEST(ChatContextTest, CarriesTheTrimmedChatID) {
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(ChatIDFromContext(bg));
  EXPECT_EQ(ChatIDFromContext(WithChatID(bg, "  chat_1 ")), "chat_1");
  EXPECT_FALSE(ChatIDFromContext(WithChatID(bg, "   ")));
  // The nearest value wins; a child keeps its parent's.
  base::Context outer = WithChatID(bg, "chat_1");
  EXPECT_EQ(ChatIDFromContext(WithChatID(outer, "chat_2")), "chat_2");
  EXPECT_EQ(ChatIDFromContext(outer), "chat_1");
}

}  // namespace
}  // namespace velmora::mcp
