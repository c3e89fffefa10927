/*
 * Runs the four New functions through one table of kinds, then checks Empty and BelongsToWorkspace
 * on ids built directly, where no trimming has happened.
 */
#include "domain/chatdomain/ids.h"

#include <gtest/gtest.h>

namespace velmora::chatdomain {
namespace {

// Erases the id type, so that functions with different result types fit the one function pointer
// in the table. The error is passed on as it is, which keeps the ErrEmptyID check below possible.
template <typename T>
base::Result<std::string> text(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return r->String();
}

TEST(ChatDomainIDs, ConstructorsTrimAndRefuseBlank) {
  struct Case {
    const char* kind;
    base::Result<std::string> (*make)(std::string_view);
  } cases[] = {
      {"workspace", [](std::string_view t) { return text(NewWorkspaceID(t)); }},
      {"workspace project", [](std::string_view t) { return text(NewWorkspaceProjectID(t)); }},
      {"session", [](std::string_view t) { return text(NewSessionID(t)); }},
      {"chat", [](std::string_view t) { return text(NewChatID(t)); }},
  };
  for (const auto& c : cases) {
    auto ok = c.make("  id_1\t");
    ASSERT_TRUE(ok) << c.kind;
    EXPECT_EQ(*ok, "id_1") << c.kind;
    for (std::string_view blank : {"", "   ", "\n\t"}) {
      auto bad = c.make(blank);
      ASSERT_FALSE(bad) << c.kind;
      EXPECT_TRUE(base::Is(bad.error(), ErrEmptyID)) << c.kind;
      // The full message is compared because ErrEmptyID is shared by the kinds and would not
      // reveal a constructor that passes the wrong one.
      EXPECT_EQ(bad.error().message(), std::string("empty id: ") + c.kind);
    }
  }
}

TEST(ChatDomainIDs, EmptyAndBelongsToWorkspace) {
  EXPECT_TRUE(ChatID("  ").Empty());
  EXPECT_FALSE(ChatID("c").Empty());
  // The session's own workspace is blank, so the first check below compares two equal texts and
  // must still be false.
  SessionRef blank_ws{SessionID("s"), WorkspaceID(""), std::nullopt};
  EXPECT_FALSE(blank_ws.BelongsToWorkspace(WorkspaceID("")));
  EXPECT_FALSE(blank_ws.BelongsToWorkspace(WorkspaceID(" ")));
  SessionRef s{SessionID("s"), WorkspaceID("ws1"), WorkspaceProjectID("p")};
  EXPECT_TRUE(s.BelongsToWorkspace(WorkspaceID("ws1")));
  EXPECT_FALSE(s.BelongsToWorkspace(WorkspaceID(" ws1")));  // exact comparison
  EXPECT_FALSE(s.BelongsToWorkspace(WorkspaceID("ws2")));
}

}  // namespace
}  // namespace velmora::chatdomain
