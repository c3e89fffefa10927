// Behaviour cases run on both store drivers: chat extras, review comments,
// messages, forks, configuration, provider records, presets and the startup
// state. Where the drivers differ, the traits table says which does what.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/store/errors.h"
#include "api/store/sqlite/store_behaviour_testing.h"

namespace velmora::api::testing {
namespace {

namespace si = api;
using si::ErrConstraintViolation;
using si::ErrNotFound;

// A whole-second instant, so both drivers read it back unchanged.
si::Time At(int64_t unix_seconds) {
  return si::Time(base::TimePoint(std::chrono::seconds(unix_seconds)));
}

// The cases are parameterised, so each body runs once per driver that the macro at the end
// supplies. ws_ and session_ stay default-constructed until FreshChat fills them; a case that uses
// either must call FreshChat first, and one that calls Bootstrap directly must keep its own
// workspace.
class StoreExtrasTest : public StoreBehaviourTest {
 protected:
  // A chat in the default session of a fresh workspace.
  si::Chat FreshChat(const std::string& title = "Plan") {
    // Each step needs the one before it: the session is looked up in the new workspace and the
    // chat is created in that session. Both are kept in members so that a case can add more chats
    // or address the workspace later. A second call would replace them.
    ws_ = Bootstrap(MakeDir("repo"));
    session_ = DefaultSession(ws_);
    return NewChat(session_.id, title);
  }

  // The content is derived from the id, so a copy that was given a new id can still be traced to
  // its source: m1 holds "content of m1". The provider fields are filled so that an update which
  // leaves them blank has something to keep or lose; model, parts and duration stay unset for the
  // cases to add.
  si::Message Msg(const std::string& id, const std::string& role, const std::string& turn,
                  int64_t at) {
    return si::Message{.id = id,
                       .turn_id = turn,
                       .role = role,
                       .content = "content of " + id,
                       .provider_type = "llm",
                       .provider_name = "anthropic",
                       .created_at = At(at)};
  }

  // The helper returns void because ASSERT_TRUE returns from the function it stands in. A failed
  // insert therefore fails the test but ends only this helper, and the calling case runs on.
  void Add(const std::string& chat_id, const si::Message& m) {
    auto st = store().AddMessage(ctx, chat_id, m);
    ASSERT_TRUE(st) << st.error().message();
  }

  si::Workspace ws_;
  si::Session session_;
};

// --- chat state and chat fields

TEST_P(StoreExtrasTest, ArchivedChatRefusesChatOperationsButKeepsItsMessages) {
  si::Chat chat = FreshChat();
  Add(chat.id, Msg("m1", "user", "t1", 1'700'000'000));

  ASSERT_TRUE(store().DeleteChat(ctx, chat.id));
  // Archiving is not idempotent: the second delete finds no active chat and reports ErrNotFound,
  // like the title, scratch pad and message calls that follow.
  EXPECT_TRUE(base::Is(store().DeleteChat(ctx, chat.id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().UpdateChatTitle(ctx, chat.id, "x").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().GetChatScratchPad(ctx, chat.id, "u").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().GetMessages(ctx, chat.id).error(), ErrNotFound));
  EXPECT_TRUE(
      base::Is(store().AddMessage(ctx, chat.id, Msg("m2", "user", "", 0)).error(), ErrNotFound));
  // HasMessages does not look at the archived state, so it still answers true where GetMessages on
  // the same chat has just been refused.
  auto has = store().HasMessages(ctx, chat.id);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);

  // The padding tests trimming: where the driver accepts the write on an archived chat, "  mcp \t"
  // is stored as "mcp". The result has to be read back with the call that includes archived chats,
  // since the chat is not restored until later.
  auto transport = store().UpdateChatWorkflowTransport(ctx, chat.id, "  mcp \t");
  if (traits().workflow_transport_on_archived_chat) {
    ASSERT_TRUE(transport) << transport.error().message();
    auto meta = store().GetChatMetaIncludingArchived(ctx, chat.id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->workflow_transport, "mcp");
  } else {
    EXPECT_TRUE(base::Is(transport.error(), ErrNotFound));
  }

  ASSERT_TRUE(store().RestoreChat(ctx, chat.id));
  // Restore works only on an archived chat, so repeating it on the now active one gives
  // ErrNotFound.
  EXPECT_TRUE(base::Is(store().RestoreChat(ctx, chat.id).error(), ErrNotFound));
  ASSERT_TRUE(store().UpdateChatTitle(ctx, chat.id, "Renamed"));
  ASSERT_TRUE(store().UpdateChatWorkflowTransport(ctx, chat.id, "mcp"));
  // A value that is blank after trimming clears the field. It must read back as no value, not as
  // an empty string, and the "mcp" written just before makes sure there is something to clear.
  ASSERT_TRUE(store().UpdateChatWorkflowTransport(ctx, chat.id, "   "));
  auto meta = store().GetChatMeta(ctx, chat.id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Renamed");
  EXPECT_FALSE(meta->workflow_transport.has_value());
}

TEST_P(StoreExtrasTest, ScratchPadValidationAndSharing) {
  struct Case {
    std::string content;
    std::string chat_id;
    std::string error;
  };
  si::Chat chat = FreshChat();
  // The oversized content is paired with a chat that does not exist, so getting the size error
  // shows that the length is checked before the chat is looked up. The second case passes the
  // length 3 explicitly, because a string built from the bare literal would stop at the NUL byte
  // and hold only "a".
  const std::vector<Case> refused = {
      {std::string(100001, 'a'), "chat_missing", "scratch pad content too large"},
      {std::string("a\0b", 3), chat.id, "scratch pad content invalid"},
  };
  for (const auto& c : refused) {
    auto r = store().UpdateChatScratchPad(ctx, c.chat_id, "u1", c.content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  // A pad that was not written yet is no error: it reads as empty text and borrows the chat's
  // creation time. ErrNotFound is kept for a chat that is not active.
  auto empty = store().GetChatScratchPad(ctx, chat.id, "u1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->created_at, chat.created_at);

  ASSERT_TRUE(store().UpdateChatScratchPad(ctx, chat.id, "u1", "notes"));
  auto other = store().GetChatScratchPad(ctx, chat.id, "u2");
  ASSERT_TRUE(other);
  // Only u1 wrote the notes. A driver that keeps one pad per chat shows them to u2 as well, while
  // one that keeps a pad per user gives u2 the empty pad.
  EXPECT_EQ(other->content, traits().scratch_pad_shared_by_users ? "notes" : "");
}

TEST_P(StoreExtrasTest, AttachmentArtifactsExpireUntilTouched) {
  si::Chat a = FreshChat();
  si::Chat b = NewChat(session_.id, "Other");
  // The path contains the chat id, so two artifacts that share an id but belong to different chats
  // can be told apart at the end of the case.
  auto artifact = [&](const std::string& chat_id, const std::string& id,
                      std::optional<si::Time> expires) {
    return si::ChatAttachmentArtifact{.id = id,
                                      .chat_id = chat_id,
                                      .name = "f.txt",
                                      .mime_type = "text/plain",
                                      .storage_kind = "managed_file",
                                      .relative_path = chat_id + "/f.txt",
                                      .size_bytes = 3,
                                      .sha256 = "abc",
                                      .expires_at = expires};
  };
  ASSERT_TRUE(store().CreateChatAttachmentArtifact(ctx, artifact(a.id, "att_a", At(1'000))));
  ASSERT_TRUE(store().CreateChatAttachmentArtifact(ctx, artifact(b.id, "att_b", At(2'000))));
  // A blank id asks the store to make one with the "att_" prefix, and the unset creation time is
  // filled in too. Having no expiry, this artifact must stay out of the expired listing below.
  auto generated = store().CreateChatAttachmentArtifact(ctx, artifact(a.id, " ", std::nullopt));
  ASSERT_TRUE(generated);
  EXPECT_TRUE(generated->id.starts_with("att_"));
  EXPECT_FALSE(generated->created_at.IsZero());

  // A limit of 0 does not mean zero rows: both artifacts that expired before 5,000 come back,
  // att_a at 1,000 ahead of att_b at 2,000.
  auto expired = store().ListExpiredChatAttachmentArtifacts(ctx, At(5'000), 0);
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->size(), 2u);
  EXPECT_EQ((*expired)[0].id, "att_a");  // earliest expiry first

  // The instant given here, 4,000, is still before the 5,000 cut-off, yet att_a leaves the
  // listing. It is therefore not stored as a new expiry; touching takes the artifact out of the
  // expired set.
  ASSERT_TRUE(store().TouchChatAttachmentArtifact(ctx, a.id, "att_a", At(4'000)));
  expired = store().ListExpiredChatAttachmentArtifacts(ctx, At(5'000), 10);
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].id, "att_b");
  // The artifact exists, but in chat a. Touching it through chat b must fail, since the chat id
  // and the artifact id have to match together.
  EXPECT_TRUE(base::Is(store().TouchChatAttachmentArtifact(ctx, b.id, "att_a", At(4'000)).error(),
                       ErrNotFound));

  ASSERT_TRUE(store().DeleteChatAttachmentArtifact(ctx, b.id, "att_b"));
  EXPECT_TRUE(
      base::Is(store().DeleteChatAttachmentArtifact(ctx, b.id, "att_b").error(), ErrNotFound));
  EXPECT_TRUE(store().GetChatAttachmentArtifact(ctx, a.id, "att_a"));

  auto orphan = store().CreateChatAttachmentArtifact(ctx, artifact("chat_missing", "att_o", {}));
  EXPECT_FALSE(orphan);
  // With ids scoped to the chat, b may hold its own att_a beside the one in a, and each lookup
  // must return its own row. For the other driver the case checks only that an artifact of a
  // missing chat is refused, not with which error.
  if (traits().artifact_ids_per_chat) {
    EXPECT_TRUE(base::Is(orphan.error(), ErrNotFound));
    ASSERT_TRUE(store().CreateChatAttachmentArtifact(ctx, artifact(b.id, "att_a", {})));
    auto in_a = store().GetChatAttachmentArtifact(ctx, a.id, "att_a");
    auto in_b = store().GetChatAttachmentArtifact(ctx, b.id, "att_a");
    ASSERT_TRUE(in_a && in_b);
    EXPECT_NE(in_a->relative_path, in_b->relative_path);
  }
}

// --- review comments

TEST_P(StoreExtrasTest, ReviewCommentValidationInOrder) {
  si::Chat chat = FreshChat();
  // The second workspace supplies a chat that exists but belongs elsewhere, so the refusals below
  // come from the workspace scope and not from an unknown id.
  si::Workspace other_ws = Bootstrap(MakeDir("other"), "b");
  si::Chat foreign = NewChat(DefaultSession(other_ws).id, "Foreign");
  struct Case {
    std::string name;
    si::CreateReviewCommentRequest req;
    const base::Error* want;  // null: accepted
  };
  // The order of the checks shows in the first two cases. Both lack a chat, but the one with a
  // blank body gets the constraint error, so the body is examined first; once the body is valid,
  // the missing chat gives ErrNotFound.
  const std::vector<Case> cases = {
      {"blank body before any chat check",
       {.scope_kind = "chat", .source_kind = "code_line", .body = "  "},
       &ErrConstraintViolation},
      {"chat scope without chat",
       {.scope_kind = "chat", .source_kind = "code_line", .body = "b"},
       &ErrNotFound},
      {"chat of another workspace",
       {.scope_kind = "chat", .chat_id = foreign.id, .source_kind = "code_line", .body = "b"},
       &ErrNotFound},
      {"delivery chat of another workspace",
       {.scope_kind = "project",
        .delivery_chat_id = foreign.id,
        .source_kind = "code_line",
        .body = "b"},
       &ErrNotFound},
      {"quote without message id",
       {.scope_kind = "chat",
        .chat_id = chat.id,
        .source_kind = "agent_message_quote",
        .quote_text = "q",
        .body = "b"},
       &ErrConstraintViolation},
      {"valid quote",
       {.scope_kind = "chat",
        .chat_id = chat.id,
        .source_kind = "agent_message_quote",
        .quote_message_id = "m1",
        .quote_text = "q",
        .body = " keep blanks "},
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = store().CreateReviewComment(ctx, ws_.id, c.req);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->status, "queued");
      EXPECT_EQ(r->author_type, "user");
      // The blank check only decides whether the body is accepted. The text itself is stored
      // untrimmed, with its leading and trailing blanks.
      EXPECT_EQ(r->body, " keep blanks ");
      EXPECT_TRUE(r->id.starts_with("review_comment_"));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    }
  }
  // The last case is the accepted one, so the unknown workspace is the only reason left to refuse
  // it. Adding a case after it would change what this line tests.
  EXPECT_TRUE(base::Is(store().CreateReviewComment(ctx, "ws_missing", cases.back().req).error(),
                       ErrNotFound));
}

// Both drivers page the list the same way: `limit` comments from the place
// `after` names, in the list's order, every comment once.
TEST_P(StoreExtrasTest, ReviewCommentListPages) {
  // Called only to fill ws_; the comments have project scope and need no chat.
  FreshChat();
  for (int i = 0; i < 5; ++i) {
    auto made = store().CreateReviewComment(
        ctx, ws_.id,
        {.scope_kind = "project", .source_kind = "code_line", .body = "c" + std::to_string(i)});
    ASSERT_TRUE(made) << made.error().message();
  }
  auto all = store().ListReviewComments(ctx, ws_.id, {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 5u);
  std::vector<std::string> paged;
  std::optional<si::ReviewCommentListPosition> after;
  // Five comments at two a page take three rounds: 2, 2 and 1. The cap of five rounds ends the
  // loop even if a driver returns pages that make no progress.
  for (int page = 0; page < 5 && paged.size() < 5; ++page) {
    auto got = store().ListReviewComments(ctx, ws_.id, {.limit = 2, .after = after});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(got->empty());
    EXPECT_LE(got->size(), 2u);
    for (const auto& c : *got) paged.push_back(c.id);
    // The next position is built from the last comment received and carries both times and the id.
    // Comments created in quick succession may share their times, and then only the id tells them
    // apart.
    const si::ReviewComment& last = got->back();
    after = si::ReviewCommentListPosition{
        .updated_at = last.updated_at, .created_at = last.created_at, .id = last.id};
  }
  std::vector<std::string> order;
  for (const auto& c : *all) order.push_back(c.id);
  // Comparing the whole sequence covers three faults at once: a comment repeated across pages, one
  // skipped between them, and a paged order that differs from the full list.
  EXPECT_EQ(paged, order);
  // A position on the final comment is valid and yields an empty page, not an error.
  auto past_end = store().ListReviewComments(ctx, ws_.id, {.limit = 2, .after = after});
  ASSERT_TRUE(past_end);
  EXPECT_TRUE(past_end->empty());
}

TEST_P(StoreExtrasTest, MarkReviewCommentsSentIsAllOrNothing) {
  si::Chat chat = FreshChat();
  // The lambda returns a value, so it has to use EXPECT_TRUE: ASSERT_TRUE contains a bare return
  // and would not compile here. On failure it hands back an empty id.
  auto make = [&](const std::string& body) {
    auto c = store().CreateReviewComment(
        ctx, ws_.id,
        {.scope_kind = "chat", .chat_id = chat.id, .source_kind = "code_line", .body = body});
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : std::string();
  };
  std::string first = make("one");
  std::string second = make("two");
  si::ReviewCommentsSentRecord record{
      .delivery_chat_id = chat.id, .sent_turn_id = "turn_1", .send_idempotency_key = "key_1"};

  // The unknown id stands between two valid ones on purpose. A driver that updated row by row
  // without rolling back would already have marked the first comment when it failed, and the count
  // of queued comments would drop from 2 to 1.
  auto partial = store().MarkReviewCommentsSent(ctx, ws_.id,
                                                {first, "review_comment_missing", second}, record);
  EXPECT_TRUE(base::Is(partial.error(), ErrNotFound));
  auto queued = store().ListReviewComments(ctx, ws_.id, {.status = "queued"});
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 2u) << "a refused batch marked some comments sent";

  si::ReviewCommentsSentRecord no_chat = record;
  // An empty delivery chat is refused as not found even though the comment itself is valid.
  no_chat.delivery_chat_id = "";
  EXPECT_TRUE(
      base::Is(store().MarkReviewCommentsSent(ctx, ws_.id, {first}, no_chat).error(), ErrNotFound));
  // An empty batch succeeds, so callers need not test for it first.
  EXPECT_TRUE(store().MarkReviewCommentsSent(ctx, ws_.id, {}, record));

  // Dismissal does not block sending: the first comment goes from dismissed to sent together with
  // the queued second one, which is why two comments are expected below.
  ASSERT_TRUE(store().DismissReviewComment(ctx, ws_.id, first));
  ASSERT_TRUE(store().MarkReviewCommentsSent(ctx, ws_.id, {first, second}, record));
  auto sent = store().ListReviewComments(ctx, ws_.id, {.status = "sent"});
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 2u);
  for (const auto& c : *sent) {
    EXPECT_EQ(c.delivery_chat_id, chat.id);
    EXPECT_EQ(c.sent_turn_id, "turn_1");
    EXPECT_EQ(c.send_idempotency_key, "key_1");
    EXPECT_TRUE(c.sent_at.has_value());
  }

  // Edits keep the workspace scope and refuse a blank body without a change.
  EXPECT_TRUE(base::Is(store().GetReviewComment(ctx, "ws_other", first).error(), ErrNotFound));
  // The memory store refuses a blank body itself; the SQLite store passes the
  // table's own refusal on unchanged.
  auto blank = store().UpdateReviewComment(ctx, ws_.id, first, {.body = " "});
  ASSERT_FALSE(blank);
  if (IsMemory()) {
    EXPECT_TRUE(base::Is(blank.error(), ErrConstraintViolation));
  }
  // Reading the comment again shows that the refused edit left the original body in place.
  auto kept = store().GetReviewComment(ctx, ws_.id, first);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "one");
  // Neither comment was tied to a workflow instance, so the filter must match nothing instead of
  // being ignored.
  auto by_instance = store().ListReviewComments(ctx, ws_.id, {.workflow_instance_id = "wf_1"});
  ASSERT_TRUE(by_instance);
  EXPECT_TRUE(by_instance->empty());
}

// --- messages

TEST_P(StoreExtrasTest, AddMessageFillsIdAndMovesChatUpdatedTime) {
  si::Chat chat = FreshChat();
  // The time lies far from the chat's creation time, so the chat can only show it if the store
  // took it from the message.
  si::Message m = Msg("", "user", "t1", 1'900'000'000);
  Add(chat.id, m);
  auto msgs = store().GetMessages(ctx, chat.id);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  // An empty id is replaced by "msg_" and 26 more characters, 30 in all.
  EXPECT_TRUE((*msgs)[0].id.starts_with("msg_"));
  EXPECT_EQ((*msgs)[0].id.size(), 4u + 26u);
  auto meta = store().GetChatMeta(ctx, chat.id);
  ASSERT_TRUE(meta);
  // The chat's updated time follows the created_at of the added message, not the clock at the
  // moment of the insert.
  EXPECT_EQ(meta->updated_at, At(1'900'000'000));

  // For an unknown chat the answer is a plain false, not ErrNotFound, so the result alone does not
  // tell a missing chat from an empty one.
  auto has = store().HasMessages(ctx, "chat_missing");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

TEST_P(StoreExtrasTest, UpdateMessageMergesTheFieldsLeftEmpty) {
  si::Chat chat = FreshChat();
  si::Message stored = Msg("m1", "assistant", "t1", 1'700'000'100);
  stored.turn_duration_ms = 1200;
  stored.model = "m-large";
  Add(chat.id, stored);

  // Turn id, duration, time, model and provider are left out. The checks below sort them into
  // those that fall back to the stored value and those that are overwritten with the blank.
  si::Message change{.id = "m1", .role = "assistant", .content = "rewritten"};
  ASSERT_TRUE(store().UpdateMessage(ctx, chat.id, change));
  auto msgs = store().GetMessages(ctx, chat.id);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  const si::Message& got = (*msgs)[0];
  EXPECT_EQ(got.content, "rewritten");
  EXPECT_EQ(got.turn_id, "t1");
  EXPECT_EQ(got.turn_duration_ms, 1200);
  EXPECT_EQ(got.created_at, At(1'700'000'100));
  // The model is the exception to the merge: leaving it out of the change erases the stored
  // "m-large", so a caller that wants to keep it must send it again.
  EXPECT_EQ(got.model, "") << "the model is taken as given";
  // The drivers differ for a blank provider: one keeps "llm" and "anthropic" from the stored
  // message, the other writes the blank over them.
  if (traits().update_message_keeps_blank_provider) {
    EXPECT_EQ(got.provider_type, "llm");
    EXPECT_EQ(got.provider_name, "anthropic");
  } else {
    EXPECT_EQ(got.provider_type, "");
  }

  EXPECT_FALSE(store().UpdateMessage(ctx, chat.id, {.id = "m_missing", .content = "x"}));
  // A negative duration is raised to zero, so -5 is stored as 0. This call sets the value
  // outright, unlike UpdateMessage, which kept 1200 when none was given.
  ASSERT_TRUE(store().SetMessageTurnDuration(ctx, chat.id, "m1", -5));
  msgs = store().GetMessages(ctx, chat.id);
  ASSERT_TRUE(msgs);
  EXPECT_EQ((*msgs)[0].turn_duration_ms, 0);
}

TEST_P(StoreExtrasTest, AssistantMessageForTurnIsTheLatest) {
  si::Chat chat = FreshChat();
  // The turn ends with a user message, so u2 is the newest row but not an answer. Getting a2 needs
  // both the role filter and the choice of the later of the two assistant messages.
  Add(chat.id, Msg("u1", "user", "t1", 1'700'000'000));
  Add(chat.id, Msg("a1", "assistant", "t1", 1'700'000'001));
  Add(chat.id, Msg("a2", "assistant", "t1", 1'700'000'002));
  Add(chat.id, Msg("u2", "user", "t1", 1'700'000'003));
  auto id = store().GetAssistantMessageIDForTurn(ctx, chat.id, "t1");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "a2");
  EXPECT_TRUE(
      base::Is(store().GetAssistantMessageIDForTurn(ctx, chat.id, "t9").error(), ErrNotFound));
}

TEST_P(StoreExtrasTest, MessagePartsAreCompactedOrRefused) {
  si::Chat chat = FreshChat();
  si::Message with_parts = Msg("m1", "assistant", "t1", 1'700'000'000);
  with_parts.parts = R"([{"type":"text","text":"hi"}])";
  Add(chat.id, with_parts);
  Add(chat.id, Msg("m2", "user", "t1", 1'700'000'001));
  auto msgs = store().GetMessages(ctx, chat.id);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].compaction_version, 1);
  // The recorded size is that of the parts text as passed in, before compaction, which is why it
  // is compared with the caller's own string.
  EXPECT_EQ((*msgs)[0].original_tool_calls_bytes, static_cast<int64_t>(with_parts.parts->size()));
  // A message without parts is not marked as compacted: its version stays 0 and the parts read
  // back as absent, not as an empty list.
  EXPECT_EQ((*msgs)[1].compaction_version, 0);
  EXPECT_FALSE((*msgs)[1].parts.has_value());

  si::Message bad = Msg("m3", "assistant", "t1", 1'700'000'002);
  // This is valid JSON, but an object where the accepted message above had an array. The drivers
  // word the refusal differently, so only the prefix from the traits table is compared.
  bad.parts = R"({"type":"text"})";
  auto r = store().AddMessage(ctx, chat.id, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(traits().compaction_error_prefix))
      << r.error().message();
  // The count is still two, so the refused message left no row behind.
  msgs = store().GetMessages(ctx, chat.id);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->size(), 2u);
}

// --- forks

TEST_P(StoreExtrasTest, ForkCopiesUpToTheMessageAndKeepsLineage) {
  si::Chat source = FreshChat("Plan");
  Add(source.id, Msg("m1", "user", "t1", 1'700'000'000));
  Add(source.id, Msg("m2", "assistant", "t1", 1'700'000'001));
  Add(source.id, Msg("m3", "user", "t2", 1'700'000'002));

  // The named message is included in the copy: forking at m1 copies one message, and forking at m2
  // below copies two.
  auto first = store().ForkChat(ctx, source.id, {.message_id = "m1"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->title, "Plan (fork)");
  EXPECT_EQ(first->message_count, 1);
  EXPECT_EQ(first->fork_depth, 1);
  auto copied = store().GetMessages(ctx, first->id);
  ASSERT_TRUE(copied);
  ASSERT_EQ(copied->size(), 1u);
  // Copies get ids of their own. The content, which Msg derived from the old id, shows which
  // message was copied.
  EXPECT_NE((*copied)[0].id, "m1");
  EXPECT_EQ((*copied)[0].content, "content of m1");

  // The source already has a fork titled "Plan (fork)", so the next one is numbered 2.
  auto second = store().ForkChat(ctx, source.id, {.message_id = "m2"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Plan (fork 2)");
  EXPECT_EQ(second->message_count, 2);
  // The fork point has to be the copy's id, because m1 belongs to the source chat. The title is
  // "Plan (fork)" again, so the suffix is not stacked on the parent's, and the numbering does not
  // count the forks of the source chat. The depth grows by one from the parent: 1 + 1 = 2.
  auto nested = store().ForkChat(ctx, first->id, {.message_id = (*copied)[0].id});
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->title, "Plan (fork)");
  EXPECT_EQ(nested->fork_depth, 2);

  auto missing = store().ForkChat(ctx, source.id, {.message_id = "m9"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "message m9 not found in chat " + source.id);

  // Lineage reaches one step each way: the source as parent and the nested chat as the only fork.
  // The second fork of the source is a sibling and does not appear.
  auto lineage = store().GetChatLineage(ctx, first->id);
  ASSERT_TRUE(lineage);
  ASSERT_TRUE(lineage->parent.has_value());
  EXPECT_EQ(lineage->parent->id, source.id);
  EXPECT_EQ(lineage->parent->title, "Plan");
  EXPECT_FALSE(lineage->parent->deleted);
  ASSERT_EQ(lineage->forks.size(), 1u);
  EXPECT_EQ(lineage->forks[0].id, nested->id);

  // Archived chats leave their parent's forks; an archived parent shows as deleted.
  ASSERT_TRUE(store().DeleteChat(ctx, second->id));
  // The source had two direct forks. Archiving the second leaves one, and the nested chat is not
  // counted because its parent is the first fork.
  auto count = store().GetChatForkCount(ctx, source.id);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  ASSERT_TRUE(store().DeleteChat(ctx, source.id));
  lineage = store().GetChatLineage(ctx, first->id);
  ASSERT_TRUE(lineage);
  ASSERT_TRUE(lineage->parent.has_value());
  // The real title "Plan" is replaced by a fixed text once the parent is archived, while the fork
  // itself stays readable and keeps its link.
  EXPECT_EQ(lineage->parent->title, "Deleted chat");
  EXPECT_TRUE(lineage->parent->deleted);
  EXPECT_TRUE(base::Is(store().GetChatForks(ctx, source.id).error(), ErrNotFound));
  EXPECT_TRUE(
      base::Is(store().ForkChat(ctx, source.id, {.message_id = "m1"}).error(), ErrNotFound));

  // A driver that first looks for an active chat reports ErrNotFound; one that simply counts rows
  // finds none and answers 0.
  auto unknown = store().GetChatForkCount(ctx, "chat_missing");
  if (traits().fork_count_needs_active_chat) {
    EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
  } else {
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, 0);
  }
}

// --- configuration

TEST_P(StoreExtrasTest, FreshConfigurationHoldsTheDefaults) {
  si::AppConfigResponse c = store().GetAppConfig(ctx);
  EXPECT_EQ(c.default_provider, "claude-acp");
  EXPECT_EQ(c.default_model, "");
  EXPECT_EQ(c.api_configured.size(), 6u);
  for (const auto& [id, on] : c.api_configured) EXPECT_FALSE(on) << id;
  // Present but empty is not the same as absent. The model lists exist from the start with nothing
  // in them, while the ACP provider list, preferences and overrides below have no value until
  // someone sets them.
  ASSERT_TRUE(c.enabled_llm_models.has_value());
  EXPECT_TRUE(c.enabled_llm_models->empty());
  EXPECT_EQ(c.acp_idle_timeout_seconds, 2700);
  EXPECT_TRUE(c.worktrees_enabled_default);
  EXPECT_EQ(c.new_chat_default_mode, "main");
  EXPECT_EQ(c.worktree_completion_default_action, "merge_back");
  EXPECT_EQ(c.render_style, "terminal_output");
  EXPECT_TRUE(c.terminal_group_tools);
  EXPECT_EQ(c.sidebar_active_chats_limit, 5);
  EXPECT_EQ(c.queue_consumption_mode, "all");
  EXPECT_FALSE(c.enabled_acp_providers.has_value());
  EXPECT_FALSE(c.acp_runtime_preferences.has_value());
  EXPECT_FALSE(c.acp_env_overrides.has_value());
}

TEST_P(StoreExtrasTest, RefusedConfigurationUpdateChangesNothing) {
  struct Case {
    si::UpdateAppConfigRequest req;
    std::string error;  // the start of the message
  };
  // Each request has a single bad field, so the message shows which check refused it. "Main" shows
  // that modes are matched by exact case.
  std::vector<Case> cases = {
      {{.acp_idle_timeout_seconds = -1}, "acp_idle_timeout_seconds must be >= 0"},
      {{.new_chat_default_mode = "Main"}, "new_chat_default_mode must be one of [main, worktree]"},
      {{.worktree_completion_default_action = "squash"},
       "worktree_completion_default_action must be one of [merge_back, create_pr]"},
      {{.render_style = "fancy"}, "render_style must be one of [terminal_output]"},
      {{.sidebar_active_chats_limit = 0}, "sidebar_active_chats_limit must be at least 1"},
      {{.queue_consumption_mode = "some"},
       "queue_consumption_mode must be one of [all, one_at_a_time]"},
      {{.acp_runtime_preferences = si::TextMap{{"codex-acp", "pip"}}}, "invalid runtime channel"},
      {{.llm_provider_states = si::TextMap{{"openai", "sleepy"}}}, "invalid LLM provider state"},
  };
  for (auto& c : cases) {
    // Fields applied before the refused one must not stick either.
    c.req.enable_acp_debug = true;
    // The two valid changes ride along with the bad field. If the store applied fields one at a
    // time without undoing them, one of these would show in the configuration read back below.
    c.req.default_model = "m-after";
    auto r = store().UpdateAppConfig(ctx, c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    si::AppConfigResponse now = store().GetAppConfig(ctx);
    EXPECT_FALSE(now.enable_acp_debug) << c.error;
    EXPECT_EQ(now.default_model, "") << c.error;
  }

  // The surrounding blanks are trimmed before the mode is checked. The render style "document" is
  // accepted, unlike "fancy" above, but is stored as "terminal_output".
  auto ok = store().UpdateAppConfig(ctx, {.new_chat_default_mode = " worktree ",
                                          .render_style = "document",
                                          .queue_consumption_mode = "one_at_a_time"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->new_chat_default_mode, "worktree");
  EXPECT_EQ(ok->render_style, "terminal_output");
  EXPECT_EQ(ok->queue_consumption_mode, "one_at_a_time");
}

TEST_P(StoreExtrasTest, DefaultProviderFollowsActivation) {
  // Returns the configuration after the update. A refused update is recorded as a failure and
  // gives a default-constructed configuration, so the result is not dereferenced when it holds an
  // error.
  auto set = [&](const si::UpdateAppConfigRequest& req) {
    auto r = store().UpdateAppConfig(ctx, req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : si::AppConfigResponse{};
  };
  si::AppConfigResponse c = set({.default_provider = "openai", .default_model = "gpt-x"});
  EXPECT_EQ(c.default_model, "gpt-x");
  // Only the provider changes in this request, yet the model set a step earlier is dropped with
  // it.
  c = set({.default_provider = "claude-acp"});
  EXPECT_EQ(c.default_model, "") << "an ACP default carries no LLM model";

  // Enabling a model for openai activates it, which sets up the next step: disabling the provider
  // must clear both the default provider and its model.
  c = set({.default_provider = "openai",
           .default_model = "gpt-x",
           .enabled_llm_models = si::ModelLists{{"openai", {"gpt-x"}}}});
  EXPECT_EQ(c.default_provider, "openai");
  c = set({.llm_provider_states = si::TextMap{{"openai", "disabled"}}});
  EXPECT_EQ(c.default_provider, "") << "a disabled default is cleared";
  EXPECT_EQ(c.default_model, "");

  c = set({.default_provider = "groq", .enabled_llm_models = si::ModelLists{{"groq", {"g"}}}});
  EXPECT_EQ(c.default_provider, "groq");
  // The map replaces the stored one as a whole, so an empty map removes groq's entry and with it
  // the activation that its place as default depended on.
  c = set({.enabled_llm_models = si::ModelLists{}});
  EXPECT_EQ(c.default_provider, "") << "a default whose activation was removed is cleared";

  c = set({.enabled_acp_providers = std::vector<std::string>{}});
  // One driver stores an empty list as a list with no entries, the other turns it into no value.
  // Code that works with both cannot rely on an update to express "none enabled".
  EXPECT_EQ(c.enabled_acp_providers.has_value(), traits().empty_acp_provider_list_kept);
  c = set({.enabled_acp_providers = std::vector<std::string>{"codex-acp"}});
  ASSERT_TRUE(store().PruneACPProviderReferences(ctx, "codex-acp"));
  c = store().GetAppConfig(ctx);
  // Pruning differs from that update: on both drivers, removing the last entry leaves an empty
  // list, so the setting does not fall back to the unset state.
  ASSERT_TRUE(c.enabled_acp_providers.has_value()) << "pruning the last one leaves none enabled";
  EXPECT_TRUE(c.enabled_acp_providers->empty());
}

TEST_P(StoreExtrasTest, IdleTimeoutDefaultYieldsToTheUsersChoice) {
  // The default is handed to the store when it is opened. A negative one is not refused as it is
  // in an update but raised to zero, so -3 gives 0.
  EXPECT_EQ(ReopenWithIdleTimeoutDefault(600).GetAppConfig(ctx).acp_idle_timeout_seconds, 600);
  EXPECT_EQ(ReopenWithIdleTimeoutDefault(-3).GetAppConfig(ctx).acp_idle_timeout_seconds, 0);
  ASSERT_TRUE(store().UpdateAppConfig(ctx, {.acp_idle_timeout_seconds = 90}));
  // Only the database keeps the user's choice for the next store over it.
  if (!IsMemory()) ReopenWithIdleTimeoutDefault(600);
  // For the database this shows that a stored 90 wins over the default of 600 given at the
  // reopening. The memory store is not reopened, so there it shows only that the update replaced
  // the earlier default.
  EXPECT_EQ(store().GetAppConfig(ctx).acp_idle_timeout_seconds, 90);
}

// --- credentials, local providers, custom agents

TEST_P(StoreExtrasTest, CredentialsRoundTrip) {
  ASSERT_TRUE(store().SetCredential(ctx, "openai", "sk-one"));
  ASSERT_TRUE(store().SetCredential(ctx, "groq", "gsk-two"));
  // Setting a key again replaces it. The list below names openai once and is in alphabetical
  // order, not in the order of insertion.
  ASSERT_TRUE(store().SetCredential(ctx, "openai", "sk-three"));
  auto key = store().GetCredential(ctx, "openai");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sk-three");
  auto names = store().ListCredentialProviders(ctx);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"groq", "openai"}));
  ASSERT_TRUE(store().DeleteCredential(ctx, "openai"));
  auto gone = store().GetCredential(ctx, "openai");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "not found");
  auto again = store().DeleteCredential(ctx, "openai");
  ASSERT_FALSE(again);
  // Both drivers give the text "not found" for a missing key, but one of them reports it as a
  // storage error. For that driver the error kind is left unchecked, so callers should not count
  // on matching ErrNotFound.
  if (!traits().credential_misses_give_storage_error) {
    EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
    EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
  }
}

TEST_P(StoreExtrasTest, LocalProviderActivatesAndPrunesItsSetup) {
  EXPECT_EQ(store().UpsertLocalLLMProvider(ctx, nullptr).error().message(), "provider is required");
  // The disabled state is stored before the provider exists, so that the upsert has something to
  // clear. Further down, "lab" must be gone from the provider states.
  ASSERT_TRUE(
      store().UpdateAppConfig(ctx, {.llm_provider_states = si::TextMap{{"lab", "disabled"}}}));
  // The model ids carry blanks on purpose: " m1 " is trimmed to "m1" and the blank entry is
  // dropped, so three models become the enabled list m1, m2.
  si::LocalLLMProvider p{.id = "lab",
                         .display_name = "Lab",
                         .base_url = "http://127.0.0.1:9/v1",
                         .api_key = "secret",
                         .models = {{.id = " m1 "}, {.id = "  "}, {.id = "m2"}}};
  auto first = store().UpsertLocalLLMProvider(ctx, &p);
  ASSERT_TRUE(first) << first.error().message();
  p.display_name = "Lab 2";
  // A second upsert with the same id replaces the row: the new display name is stored, the
  // creation time stays, and the list still has one entry.
  auto second = store().UpsertLocalLLMProvider(ctx, &p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_FALSE(second->updated_at.empty());
  auto listed = store().ListLocalLLMProviders(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].api_key, "secret");
  EXPECT_EQ((*listed)[0].display_name, "Lab 2");

  si::AppConfigResponse c = store().GetAppConfig(ctx);
  EXPECT_TRUE(c.api_configured["lab"]);
  EXPECT_EQ((*c.enabled_llm_models)["lab"], (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(c.llm_provider_states->contains("lab"));

  ASSERT_TRUE(store().UpdateAppConfig(ctx, {.default_provider = "openai", .default_model = "m1"}));
  // Only the provider changes here. Switching to claude-acp in the activation case cleared the
  // model, but a local provider keeps "m1".
  ASSERT_TRUE(store().UpdateAppConfig(ctx, {.default_provider = "lab"}));
  EXPECT_EQ(store().GetAppConfig(ctx).default_model, "m1") << "a local provider keeps the model";
  // Deleting the provider also removes what refers to it: its configured flag, its enabled models
  // and, as it was the default, the default provider and model.
  ASSERT_TRUE(store().DeleteLocalLLMProvider(ctx, "lab"));
  c = store().GetAppConfig(ctx);
  EXPECT_FALSE(c.api_configured.contains("lab"));
  EXPECT_FALSE(c.enabled_llm_models->contains("lab"));
  EXPECT_EQ(c.default_provider, "");
  EXPECT_EQ(c.default_model, "");
  EXPECT_TRUE(base::Is(store().DeleteLocalLLMProvider(ctx, "lab").error(), ErrNotFound));
}

// A create is a checked insert: of concurrent creates of one id exactly one
// wins, and its key and creation time stay.
TEST_P(StoreExtrasTest, LocalProviderCreateHasOneWinner) {
  EXPECT_EQ(store().CreateLocalLLMProvider(ctx, nullptr).error().message(), "provider is required");
  constexpr int kRacers = 8;
  // Every slot starts as a failure and is written by one thread only. The vector is not resized
  // while the threads run, so the writes need no lock.
  std::vector<base::Result<si::LocalLLMProvider>> got(kRacers, base::Fail(base::Error::New("")));
  {
    // The inner block matters: std::jthread joins in its destructor, so when the block closes all
    // creates have finished and the results can be read without a race.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      // The index is captured by value because the loop variable changes while the thread runs;
      // the rest can be shared by reference since it outlives the threads.
      racers.emplace_back([&, i] {
        si::LocalLLMProvider p{.id = "lab",
                               .display_name = "Lab",
                               .base_url = "http://127.0.0.1:9/v1",
                               .api_key = "key-" + std::to_string(i),
                               .models = {{.id = "m"}}};
        got[i] = store().CreateLocalLLMProvider(ctx, &p);
      });
    }
  }
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (got[i]) {
      EXPECT_EQ(winner, -1) << "a second create succeeded";
      winner = i;
    } else {
      // Losing the race must look like a conflict. Any other error, such as a busy database, fails
      // the case.
      EXPECT_TRUE(base::Is(got[i].error(), ErrConstraintViolation)) << got[i].error().message();
    }
  }
  ASSERT_NE(winner, -1);
  auto listed = store().ListLocalLLMProviders(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Each racer used a key of its own, so the stored key shows that the row belongs to the create
  // that reported success and that no loser overwrote it.
  EXPECT_EQ((*listed)[0].api_key, "key-" + std::to_string(winner));
  EXPECT_EQ((*listed)[0].created_at, got[winner]->created_at);
  EXPECT_TRUE(store().GetAppConfig(ctx).api_configured["lab"]);
}

TEST_P(StoreExtrasTest, CustomAgentsAreUniqueByName) {
  si::CustomACPAgent agent{.name = "b-agent",
                           .display_name = "Agent",
                           .runtime_channel = "npx",
                           .command = "agent",
                           .created_at = At(1'700'000'000),
                           .updated_at = At(1'700'000'000)};
  ASSERT_TRUE(store().CreateCustomACPAgent(ctx, agent));
  EXPECT_TRUE(base::Is(store().CreateCustomACPAgent(ctx, agent).error(), ErrConstraintViolation));
  // The second agent differs in name, while its display name equals the first one's apart from
  // case and a blank. It must be accepted, since only the name is unique. Added last, it is still
  // listed first.
  si::CustomACPAgent other = agent;
  other.name = "a-agent";
  other.display_name = " agent";
  ASSERT_TRUE(store().CreateCustomACPAgent(ctx, other));
  auto listed = store().ListCustomACPAgents(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a-agent");

  auto updated = store().UpdateCustomACPAgent(
      ctx, "b-agent", {.display_name = " Renamed ", .runtime_channel = "uvx", .command = "x"});
  ASSERT_TRUE(updated) << updated.error().message();
  // The display name is trimmed on update, and the creation time is carried over from the stored
  // agent.
  EXPECT_EQ(updated->display_name, "Renamed");
  EXPECT_EQ(updated->created_at, At(1'700'000'000));
  EXPECT_TRUE(base::Is(store().UpdateCustomACPAgent(ctx, "nobody", {}).error(), ErrNotFound));
  ASSERT_TRUE(store().DeleteCustomACPAgent(ctx, "b-agent"));
  EXPECT_TRUE(base::Is(store().GetCustomACPAgent(ctx, "b-agent").error(), ErrNotFound));
}

// --- presets and startup state

TEST_P(StoreExtrasTest, PresetNamesAreUniquePerWorkspace) {
  si::Workspace ws = Bootstrap(MakeDir("repo"));
  si::Workspace other = Bootstrap(MakeDir("other"), "b");
  auto missing = store().CreatePreset(ctx, "ws_missing", {.name = "x"});
  ASSERT_FALSE(missing);
  // The text names the workspace while the error still matches ErrNotFound, so the cause is
  // wrapped and callers can test the kind without parsing the message.
  EXPECT_EQ(missing.error().message(), "workspace ws_missing: not found");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  auto review =
      store().CreatePreset(ctx, ws.id, {.name = "Review", .provider = "p", .model = "m1"});
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_TRUE(base::Is(store().CreatePreset(ctx, ws.id, {.name = "Review"}).error(),
                       ErrConstraintViolation));
  ASSERT_TRUE(store().CreatePreset(ctx, other.id, {.name = "Review"}));
  auto build = store().CreatePreset(ctx, ws.id, {.name = "Build"});
  auto alpha = store().CreatePreset(ctx, ws.id, {.name = "Alpha"});
  ASSERT_TRUE(build && alpha);
  // The presets were created as Review, Build, Alpha. Raising Alpha's sort order to 2 puts it last
  // although its name comes first; the other two share their order and fall back to the name,
  // giving Build, Review, Alpha.
  ASSERT_TRUE(store().UpdatePreset(ctx, alpha->id, {.sort_order = 2}));

  auto listed = store().ListPresets(ctx, ws.id);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Build", "Review", "Alpha"}));

  // Saving a preset under the name it already has must pass, so the uniqueness check has to leave
  // out the preset itself. Taking Build's name is still a conflict.
  EXPECT_TRUE(store().UpdatePreset(ctx, review->id, {.name = "Review"}));
  EXPECT_TRUE(base::Is(store().UpdatePreset(ctx, review->id, {.name = "Build"}).error(),
                       ErrConstraintViolation));
  auto kept = store().UpdatePreset(ctx, review->id, {.provider = "q"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Review");
  EXPECT_EQ(kept->model, "m1") << "an update without a model keeps it";

  ASSERT_TRUE(store().DeletePreset(ctx, build->id));
  EXPECT_TRUE(base::Is(store().GetPreset(ctx, build->id).error(), ErrNotFound));
  EXPECT_TRUE(store().CreatePreset(ctx, ws.id, {.name = "Build"})) << "a deleted name is free";
}

TEST_P(StoreExtrasTest, ConcurrentPresetsOfOneNameLetExactlyOneIn) {
  si::Workspace ws = Bootstrap(MakeDir("repo"));
  constexpr int kThreads = 8;
  // The counters are shared by the threads and therefore atomic. A failure other than a name
  // conflict adds to neither, so the totals of 1 and 7 also catch a create that failed for another
  // reason.
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  {
    // Closing this block joins the threads, so both counters are final before they are compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        auto r = store().CreatePreset(ctx, ws.id, {.name = "Same"});
        if (r) {
          ++created;
        } else if (base::Is(r.error(), ErrConstraintViolation)) {
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  auto listed = store().ListPresets(ctx, ws.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_P(StoreExtrasTest, StartupStateSummarisesWorkspacesAndSessions) {
  si::Workspace ws = Bootstrap(MakeDir("repo"), "a", "Main");
  auto state = store().GetStartupState(ctx);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->fallback_workspace_id, "");
  ASSERT_EQ(state->workspaces.size(), 1u);
  EXPECT_EQ(state->workspaces[0].id, ws.id);
  // Nothing is added after the bootstrap, so the counts of one project and one session show what a
  // new workspace starts with.
  EXPECT_EQ(state->workspaces[0].project_count, 1);
  EXPECT_EQ(state->workspaces[0].session_count, 1);
  EXPECT_TRUE(state->workspaces[0].has_accessible_projects);
  ASSERT_EQ(state->recent_sessions.size(), 1u);
  // The session summary carries the name of its workspace, which must agree with the workspace
  // entry in the same state.
  EXPECT_EQ(state->recent_sessions[0].workspace_name, state->workspaces[0].name);
}

// Parameterised cases do not run until the suite is instantiated for its parameters, so a new
// suite needs a line like this one.
VELMORA_STORE_DRIVERS(StoreExtrasTest);

}  // namespace
}  // namespace velmora::api::testing
