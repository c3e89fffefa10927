/*
 * Exercises the SQLite store's chat operations: creating, listing, archiving and restoring chats,
 * resume checkpoints, scratch pads, provider events and attachment records. Each test builds its
 * own ChatStoreFixture, which supplies the store, a context and a scope of seeded ids, so no rows
 * pass from one test to the next. State goes in through store calls, fixture helpers or raw SQL
 * where a row needs exact timestamps or a state set directly. Results are read back through the
 * store, and through QueryText where the stored column itself matters; a NULL column reads as
 * "<null>". Within a test the steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/store/errors.h"
#include "api/store/sqlite/chat_store_testing.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

using api::ChatAttachmentArtifact;
using api::CreateChatRequest;
using api::ErrNotFound;
using testing::ChatStoreFixture;

// Checks which omitted or blank fields get a default, which are normalised and which are kept
// exactly as given.
TEST(SQLiteStoreChats, CreateChatFillsDefaults) {
  ChatStoreFixture f;
  f.AddChat("chat_two");
  f.AddChat("chat_gone");
  ASSERT_TRUE(f.store->DeleteChat(f.ctx, "chat_gone"));
  f.AddWorkflowInstance("wf_1");
  f.AddWorkflowInstance("wf");

  // Two live chats (one archived): the default title counts only live ones.
  auto c = f.store->CreateChat(f.ctx, {.session_id = f.scope.session_id,
                                       .provider_type = "acp",
                                       .workflow_instance_id = "  wf_1 ",
                                       .agent_name = "  "});
  ASSERT_TRUE(c) << c.error().message();
  // The fixture's own chat and chat_two are live and chat_gone is archived, so the new chat is
  // number 2 + 1 = 3.
  EXPECT_EQ(c->title, "Chat 3");
  EXPECT_TRUE(c->id.starts_with("chat_"));
  // Five characters for "chat_" plus a 26-character suffix, 31 in all.
  EXPECT_EQ(c->id.size(), 5u + 26u);
  EXPECT_EQ(c->provider_type, "acp");
  EXPECT_EQ(c->provider_name, "anthropic");
  // The workflow id is stored trimmed: "  wf_1 " went in.
  EXPECT_EQ(c->workflow_instance_id, "wf_1");
  // An agent name of only spaces counts as absent, which also keeps the kind "regular" below.
  EXPECT_FALSE(c->agent_name);
  EXPECT_EQ(c->kind, "regular");
  EXPECT_FALSE(c->model);
  EXPECT_TRUE(c->messages.empty());
  EXPECT_FALSE(c->created_at.IsZero());
  // The blank name must reach the table as NULL, not as an empty string.
  EXPECT_EQ(f.QueryText("SELECT agent_name FROM chats WHERE id = ?", {c->id}), "<null>");

  // Unlike the agent name, a title that is given is not trimmed or replaced, even when it is only
  // spaces; the numbered default applies when the title is left out.
  auto blank = f.store->CreateChat(f.ctx, {.session_id = f.scope.session_id, .title = "   "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->title, "   ");
  EXPECT_EQ(blank->provider_type, "llm");

  auto agent = f.store->CreateChat(
      f.ctx, {.session_id = f.scope.session_id, .workflow_instance_id = "wf", .agent_name = "a"});
  ASSERT_TRUE(agent);
  // The request never states a kind; a non-blank agent name is what turns the chat into an "agent"
  // one.
  EXPECT_EQ(agent->kind, "agent");
  EXPECT_EQ(f.QueryText("SELECT kind FROM chats WHERE id = ?", {agent->id}), "agent");
}

TEST(SQLiteStoreChats, CreateChatInDeletedSessionWritesNothing) {
  ChatStoreFixture f;
  // The session row stays in place and is only marked deleted, so the store has to look at
  // deleted_at and not just at whether the row exists.
  f.Exec("UPDATE sessions SET deleted_at = '2025-03-02T00:00:00Z' WHERE id = ?",
         {f.scope.session_id});
  auto c = f.store->CreateChat(f.ctx, {.session_id = f.scope.session_id});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("session " + f.scope.session_id + ": "));
  // The storage layer's report is the store's not-found: one test for both.
  EXPECT_TRUE(base::Is(c.error(), storage::ErrNotFound));
  EXPECT_TRUE(base::Is(c.error(), ErrNotFound));
  // The one remaining row is the chat the fixture seeded; the refused create left nothing behind.
  EXPECT_EQ(f.QueryText("SELECT COUNT(*) FROM chats"), "1");
}

// Builds one root chat with a live child, a child whose relationship is archived and a fork, then
// checks that the session and workspace listings derive the same summary fields from the joined
// tables.
TEST(SQLiteStoreChats, ListingsCarryForksTopologyModesAndTags) {
  ChatStoreFixture f;
  const auto& s = f.scope;
  f.AddChat("chat_child", "2025-03-01T11:00:00Z");
  f.AddChat("chat_old_child", "2025-03-01T08:00:00Z");
  // Gives the root an update time between its two children, so the listing order is unambiguous.
  f.Exec("UPDATE chats SET updated_at = '2025-03-01T10:00:00Z' WHERE id = ?", {s.chat_id});
  f.Exec(
      "INSERT INTO chats (id, session_id, name, forked_from_id, created_at, updated_at) "
      "VALUES ('chat_fork', ?, 'f', ?, '2025-03-01T07:00:00Z', '2025-03-01T07:00:00Z')",
      {s.session_id, s.chat_id});
  f.Exec(
      "INSERT INTO thread_roots (root_chat_id, account_id, workspace_id, created_at, "
      "updated_at) VALUES (?, ?, ?, '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
      {s.chat_id, s.account_id, s.workspace_id});
  // The last placeholder is archived_at: null keeps the relationship live, a timestamp archives
  // it.
  const char* rel =
      "INSERT INTO chat_relationships (id, account_id, workspace_id, root_chat_id, "
      "parent_chat_id, child_chat_id, relation_kind, created_by_user_id, created_at, "
      "archived_at) VALUES (?, ?, ?, ?, ?, ?, 'subthread', ?, '2025-03-01T09:00:00Z', ?)";
  f.Exec(rel, {"rel_1", s.account_id, s.workspace_id, s.chat_id, s.chat_id, "chat_child", s.user_id,
               nullptr});
  f.Exec(rel, {"rel_2", s.account_id, s.workspace_id, s.chat_id, s.chat_id, "chat_old_child",
               s.user_id, "2025-03-01T09:30:00Z"});
  f.Exec(
      "INSERT INTO execution_environment_instances (id, account_id, workspace_id, "
      "workspace_project_id, provider, template_id, status, created_at, updated_at) VALUES "
      "('env_1', ?, ?, ?, 'e2b', 't', 'ready', '2025-03-01T09:00:00Z', "
      "'2025-03-01T09:00:00Z')",
      {s.account_id, s.workspace_id, s.project_id});
  // The final two placeholders that vary are the mode and updated_at; created_at is the same for
  // both bindings, so it cannot decide between them.
  const char* binding =
      "INSERT INTO execution_environment_bindings (id, account_id, workspace_id, "
      "workspace_project_id, session_id, chat_id, environment_id, mode, provider, "
      "credential_source, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'env_1', ?, 'e2b', "
      "'user', '2025-03-01T09:00:00Z', ?)";
  // The later-updated binding wins even though its id sorts first.
  f.Exec(binding, {"bind_b", s.account_id, s.workspace_id, s.project_id, s.session_id, s.chat_id,
                   "old_mode", "2025-03-01T09:00:00Z"});
  // This binding names another session, yet its mode is still expected when listing by the chat's
  // own session: the mode is matched through the chat, not the session.
  f.Exec(binding, {"bind_a", s.account_id, s.workspace_id, s.project_id, "other_session", s.chat_id,
                   "cloud", "2025-03-01T09:05:00Z"});

  for (bool by_workspace : {false, true}) {
    SCOPED_TRACE(by_workspace);
    auto list = by_workspace ? f.store->ListChatsByWorkspace(f.ctx, s.workspace_id)
                             : f.store->ListChats(f.ctx, s.session_id);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 4u);
    // Most recently updated first: chat_child at 11:00, the root at 10:00, chat_old_child at
    // 08:00, chat_fork at 07:00.
    const auto& child = (*list)[0];
    const auto& root = (*list)[1];
    EXPECT_EQ(child.id, "chat_child");
    EXPECT_EQ(child.root_chat_id, s.chat_id);
    EXPECT_EQ(child.relation_kind, "subthread");
    EXPECT_EQ(root.id, s.chat_id);
    EXPECT_EQ(root.fork_count, 1);
    EXPECT_EQ(root.execution_environment_mode, "cloud");
    // The root is the parent in its relationships and never the child, so it reports no root of
    // its own.
    EXPECT_FALSE(root.root_chat_id);
    EXPECT_EQ((*list)[2].id, "chat_old_child");
    EXPECT_FALSE((*list)[2].root_chat_id);  // its only relationship is archived
    EXPECT_EQ((*list)[3].id, "chat_fork");
    nlohmann::ordered_json j = root;
    // No tags were set, and the JSON must still carry an array, so clients can iterate without a
    // null check.
    EXPECT_TRUE(j["tags"].is_array());
  }

  // DeleteChat archives: the chat leaves the live listing, 4 - 1 = 3, and turns up in the archived
  // one.
  ASSERT_TRUE(f.store->DeleteChat(f.ctx, s.chat_id));
  auto live = f.store->ListChats(f.ctx, s.session_id);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 3u);
  auto archived = f.store->ListArchivedChatsByWorkspace(f.ctx, s.workspace_id);
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ((*archived)[0].fork_count, 0);  // archived summaries never count forks
  EXPECT_TRUE((*archived)[0].archived_at);
  EXPECT_TRUE((*archived)[0].execution_environment_mode.empty());

  using Lister = base::Result<std::vector<ChatSummary>> (SQLiteStore::*)(const base::Context&,
                                                                         const std::string&);
  // An empty id is a successful query with no rows for all three listings, not an error.
  for (Lister fn : {&SQLiteStore::ListChats, &SQLiteStore::ListChatsByWorkspace,
                    &SQLiteStore::ListArchivedChatsByWorkspace}) {
    auto empty = ((*f.store).*fn)(f.ctx, "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

// Follows one chat through live, archived and restored states, checking which calls reach it in
// each.
TEST(SQLiteStoreChats, ArchiveRestoreAndUpdatesMapNotFound) {
  ChatStoreFixture f;
  const std::string id = f.scope.chat_id;
  // Restoring applies to archived chats only, so a live chat is reported as not found.
  auto restore_live = f.store->RestoreChat(f.ctx, id);
  ASSERT_FALSE(restore_live);
  EXPECT_TRUE(base::Is(restore_live.error(), ErrNotFound));

  ASSERT_TRUE(f.store->UpdateChatTitle(f.ctx, id, " renamed "));
  ASSERT_TRUE(f.store->UpdateChatWorkflowTransport(f.ctx, id, "  "));
  ASSERT_TRUE(f.store->UpdateChatProvider(f.ctx, id, "acp", "codex", std::nullopt));
  api::ChatResumeCheckpoint cp;
  cp.message_id = "msg_x";
  cp.provider_type = "acp";
  cp.provider_name = "codex";
  cp.completed_at = api::Time(*base::ParseTimeText("2025-03-01T10:00:00.75+02:00"));
  ASSERT_TRUE(f.store->UpdateChatResumeCheckpoint(f.ctx, id, cp));
  // 10:00:00.75 at +02:00 is 08:00:00.75 UTC; the column keeps whole seconds, so the fraction is
  // dropped.
  EXPECT_EQ(f.QueryText("SELECT last_completed_at FROM chats WHERE id = ?", {id}),
            "2025-03-01T08:00:00Z");
  // A blank transport clears the column to NULL, while the padded title is kept with its spaces.
  EXPECT_EQ(f.QueryText("SELECT workflow_transport FROM chats WHERE id = ?", {id}), "<null>");
  EXPECT_EQ(f.QueryText("SELECT updated_at FROM chats WHERE id = ?", {id}), "2025-03-01T09:00:00Z");
  auto meta = f.store->GetChatMeta(f.ctx, id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, " renamed ");
  EXPECT_EQ(meta->provider_name, "codex");
  EXPECT_EQ(meta->last_completed_message_id, "msg_x");
  EXPECT_TRUE(meta->last_completed_at);

  f.AddMessage("msg_1", id, "2025-03-01T10:00:00Z");
  auto full = f.store->GetChat(f.ctx, id);
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->messages.size(), 1u);
  EXPECT_EQ(full->messages[0].id, "msg_1");

  // From here the chat is archived: the plain reads and updates miss it, and only the
  // IncludingArchived variants find it, messages included.
  ASSERT_TRUE(f.store->DeleteChat(f.ctx, id));
  auto hidden = f.store->GetChat(f.ctx, id);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(base::Is(hidden.error(), ErrNotFound));
  auto archived_full = f.store->GetChatIncludingArchived(f.ctx, id);
  ASSERT_TRUE(archived_full);
  EXPECT_EQ(archived_full->messages.size(), 1u);
  auto again = f.store->DeleteChat(f.ctx, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
  auto title = f.store->UpdateChatTitle(f.ctx, id, "x");
  ASSERT_FALSE(title);
  EXPECT_TRUE(base::Is(title.error(), ErrNotFound));
  EXPECT_FALSE(f.store->GetChatMeta(f.ctx, id));
  auto archived = f.store->GetChatMetaIncludingArchived(f.ctx, id);
  ASSERT_TRUE(archived);
  // Still the earlier title, so the rejected update to "x" changed nothing.
  EXPECT_EQ(archived->title, " renamed ");
  EXPECT_TRUE(archived->archived_at);
  ASSERT_TRUE(f.store->RestoreChat(f.ctx, id));
  EXPECT_TRUE(f.store->GetChatMeta(f.ctx, id));
}

// A turn's end and the runner's checkpoint of its agent session write the
// chat's resume checkpoint from two tasks; each mode touches only what it
// owns, so neither undoes the other whatever their order.
TEST(SQLiteStoreChats, ResumeCheckpointWritesKeepTheOtherWritersFields) {
  using W = api::ChatResumeCheckpoint::ACPSessionWrite;
  ChatStoreFixture f;
  const std::string id = f.scope.chat_id;
  // Holds the provider fields constant so that only message, session and mode vary. ASSERT_TRUE
  // needs a void function, and a failure leaves this lambda, not the test.
  auto write = [&](std::optional<std::string> msg, std::optional<std::string> session, W mode) {
    api::ChatResumeCheckpoint cp;
    cp.message_id = std::move(msg);
    cp.provider_type = "acp";
    cp.provider_name = "codex";
    cp.acp_session_id = std::move(session);
    cp.acp_session_write = mode;
    ASSERT_TRUE(f.store->UpdateChatResumeCheckpoint(f.ctx, id, cp));
  };
  // Joins both columns as "message/session", so each check shows the field that was written and
  // the one that must survive.
  auto stored = [&] {
    return f.QueryText("SELECT last_completed_message_id FROM chats WHERE id = ?", {id}) + "/" +
           f.QueryText("SELECT last_completed_acp_session_id FROM chats WHERE id = ?", {id});
  };
  // The runner's checkpoint first, then the turn's end.
  write(std::nullopt, "sess_1", W::kSessionOnly);
  EXPECT_EQ(stored(), "<null>/sess_1");
  // With kKeepWhenAbsent a missing session means "no change", so sess_1 stays while the message is
  // filled in.
  write("msg_1", std::nullopt, W::kKeepWhenAbsent);
  EXPECT_EQ(stored(), "msg_1/sess_1");
  // The other order: a checkpoint from a stale read keeps the message.
  write(std::nullopt, "sess_2", W::kSessionOnly);
  // kSessionOnly ignores the null message it carries: sess_1 becomes sess_2 and msg_1 remains.
  EXPECT_EQ(stored(), "msg_1/sess_2");
  // A replacing write without a session clears it, as before.
  write("msg_2", std::nullopt, W::kReplace);
  EXPECT_EQ(stored(), "msg_2/<null>");
}

TEST(SQLiteStoreChats, ScratchPads) {
  ChatStoreFixture f;
  const std::string id = f.scope.chat_id;
  // A chat without a pad yields an empty one instead of an error, and reading it must not insert a
  // row, as the count of 0 shows.
  auto empty = f.store->GetChatScratchPad(f.ctx, id, "user_1");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(base::FormatTimeText(empty->created_at.instant()), "2025-03-01T09:00:00Z");
  EXPECT_EQ(f.QueryText("SELECT COUNT(*) FROM chat_scratch_pads"), "0");

  // This string is 200000 bytes but 100000 code points. It must be accepted, so a limit of 100000
  // bytes would fail here; one more character is too many.
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += "\xC3\xA9";  // 100000 two-byte code points
  // The embedded NUL case passes its length of 3 explicitly, since a string built from the bare
  // literal would stop at "a" and be valid.
  struct Case {
    std::string content;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {wide, nullptr},
      {wide + "x", "scratch pad content too large"},
      {std::string("a\0b", 3), "scratch pad content invalid"},
  };
  for (const auto& c : cases) {
    auto r = f.store->UpdateChatScratchPad(f.ctx, id, "user_1", c.content);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Backdates the row that the accepted case created, so an update that reset created_at instead
  // of preserving it would show up.
  f.Exec("UPDATE chat_scratch_pads SET created_at = '2025-01-01T00:00:00Z'");
  auto second = f.store->UpdateChatScratchPad(f.ctx, id, "user_1", "notes");
  ASSERT_TRUE(second);
  EXPECT_EQ(base::FormatTimeText(second->created_at.instant()), "2025-01-01T00:00:00Z");
  auto read = f.store->GetChatScratchPad(f.ctx, id, "user_1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, "notes");
  // Pads belong to a chat and user pair: user_2 still sees an empty one after user_1 wrote
  // "notes".
  auto other = f.store->GetChatScratchPad(f.ctx, id, "user_2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->content, "");

  ASSERT_TRUE(f.store->DeleteChat(f.ctx, id));
  auto gone = f.store->UpdateChatScratchPad(f.ctx, id, "user_1", "x");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

TEST(SQLiteStoreChats, ProviderEventBlankMetadataIsAnEmptyObject) {
  ChatStoreFixture f;
  api::ChatProviderEvent e;
  e.id = "cpe_1";
  e.chat_id = f.scope.chat_id;
  e.event_type = "turn_completed";
  e.provider_type = "acp";
  e.provider_name = "codex";
  // Whitespace-only metadata must be stored as "{}", so the column holds parseable JSON.
  e.metadata = "  ";
  ASSERT_TRUE(f.store->AddChatProviderEvent(f.ctx, e));
  EXPECT_EQ(f.QueryText("SELECT metadata FROM chat_provider_events WHERE id = 'cpe_1'"), "{}");
  EXPECT_NE(f.QueryText("SELECT created_at FROM chat_provider_events WHERE id = 'cpe_1'"), "");
}

TEST(SQLiteStoreChats, AttachmentArtifacts) {
  ChatStoreFixture f;
  const std::string chat = f.scope.chat_id;
  f.AddChat("chat_other");
  ChatAttachmentArtifact a{.chat_id = chat,
                           .name = "a.png",
                           .mime_type = "image/png",
                           .storage_kind = "managed_file",
                           .relative_path = "a/b.png",
                           .size_bytes = 3,
                           .sha256 = std::string(64, 'a')};
  // The id is left out, so the store generates one with the "att_" prefix.
  auto made = f.store->CreateChatAttachmentArtifact(f.ctx, a);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->id.starts_with("att_"));
  EXPECT_FALSE(made->created_at.IsZero());
  nlohmann::ordered_json j = *made;
  // ordered_json keeps insertion order, which makes the position of "id" checkable; an unset
  // expiry is left out of the object altogether.
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_FALSE(j.contains("expiresAt"));
  // The id exists, but under another chat. Lookups need both to match, so one chat cannot read
  // another's attachment.
  auto wrong_chat = f.store->GetChatAttachmentArtifact(f.ctx, "chat_other", made->id);
  ASSERT_FALSE(wrong_chat);
  EXPECT_TRUE(base::Is(wrong_chat.error(), ErrNotFound));
  // Differs from the accepted record only in its storage kind, so that alone causes the refusal.
  ChatAttachmentArtifact bad = a;
  bad.storage_kind = "inline";
  EXPECT_FALSE(f.store->CreateChatAttachmentArtifact(f.ctx, bad));

  // 101 expired records: a limit of 0 means 100; a touched record never expires.
  api::Time past(*base::ParseTimeText("2025-01-01T00:00:00Z"));
  api::Time now(*base::ParseTimeText("2025-06-01T00:00:00Z"));
  for (int i = 0; i < 101; ++i) {
    ChatAttachmentArtifact e = a;
    // Ids supplied by the caller are kept, which lets att_e0 be addressed directly below.
    e.id = "att_e" + std::to_string(i);
    e.expires_at = past;
    ASSERT_TRUE(f.store->CreateChatAttachmentArtifact(f.ctx, e));
  }
  ASSERT_TRUE(f.store->TouchChatAttachmentArtifact(f.ctx, chat, "att_e0", now));
  auto expired = f.store->ListExpiredChatAttachmentArtifacts(f.ctx, now, 0);
  ASSERT_TRUE(expired);
  // att_e0 to att_e100 make 101 records; touching att_e0 leaves 100. The first artifact has no
  // expiry and is not a candidate.
  EXPECT_EQ(expired->size(), 100u);
  for (const auto& e : *expired) EXPECT_NE(e.id, "att_e0");
  auto touched = f.store->GetChatAttachmentArtifact(f.ctx, chat, "att_e0");
  ASSERT_TRUE(touched);
  // Touching clears the expiry and records the use, which is what takes the record out of the
  // expired listing.
  EXPECT_FALSE(touched->expires_at);
  EXPECT_TRUE(touched->last_used_at);

  ASSERT_TRUE(f.store->DeleteChatAttachmentArtifact(f.ctx, chat, made->id));
  // Once deleted, the record is gone for both a second delete and a touch; each reports not found
  // instead of succeeding silently.
  auto twice = f.store->DeleteChatAttachmentArtifact(f.ctx, chat, made->id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrNotFound));
  auto touch_gone = f.store->TouchChatAttachmentArtifact(f.ctx, chat, made->id, now);
  ASSERT_FALSE(touch_gone);
  EXPECT_TRUE(base::Is(touch_gone.error(), ErrNotFound));
}

}  // namespace
}  // namespace velmora::api
