/*
 * Runs one table of id triples through the three key builders and compares the key, or the error
 * text, with the expected column. One row feeds all three, so it shows how far the given ids
 * carry: with a blank session id the workspace key still builds, while the session and chat keys
 * fail.
 */
#include "api/serving/scope_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::api {
namespace {

TEST(ScopeKeysTest, TrimmedIdsJoinedAndTheFirstBlankIdReported) {
  struct Case {
    std::string workspace, session, chat;
    std::string want_workspace, want_session, want_chat;  // "!" + error when it fails
  } cases[] = {
      {"ws_1", "sess_1", "chat_1", "ws_1", "ws_1::sess_1", "ws_1::sess_1::chat_1"},
      {" ws_1\t", "\nsess_1 ", "  chat_1", "ws_1", "ws_1::sess_1", "ws_1::sess_1::chat_1"},
      {"", "", "", "!workspace_id is required", "!workspace_id is required",
       "!workspace_id is required"},
      {"  ", "sess_1", " ", "!workspace_id is required", "!workspace_id is required",
       "!workspace_id is required"},
      {"ws_1", " ", "", "ws_1", "!session_id is required", "!session_id is required"},
      {"ws_1", "sess_1", "\t", "ws_1", "ws_1::sess_1", "!chat_id is required"},
  };
  // Folds a result into one string so that keys and errors share a column; the "!" keeps an error
  // text from passing as a key.
  auto text = [](const base::Result<std::string>& r) { return r ? *r : "!" + r.error().message(); };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.workspace + "|" + c.session + "|" + c.chat + "]");
    EXPECT_EQ(text(BuildWorkspaceScopeKey(c.workspace)), c.want_workspace);
    EXPECT_EQ(text(BuildSessionScopeKey(c.workspace, c.session)), c.want_session);
    EXPECT_EQ(text(BuildChatScopeKey(c.workspace, c.session, c.chat)), c.want_chat);
  }
}

}  // namespace
}  // namespace velmora::api
