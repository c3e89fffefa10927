/*
 * Checks the cleanup counts and the batched reading of info messages on a temporary database with
 * one seeded scope. The helpers write rows with plain SQL instead of the repository, so a test can
 * set up states such as a payload whose event is gone. One test runs the plan on the same rows
 * with the built-in and with a custom type list, and the other places events on both sides of the
 * boundary between batches.
 */
#include "storage/runtime_event_cleanup.h"

#include <gtest/gtest.h>

#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

const base::Context kCtx = base::Context::Background();

class RuntimeEventCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = testing::SeedRuntimeScope(*tdb_.db(), "a"); }

  // The chat is stored as its own root, and one counter feeds both sequence columns. Numbers are
  // therefore unique and rise in insertion order, which the ordering test relies on.
  void event(const std::string& id, const std::string& chat, const std::string& turn,
             const std::string& type) {
    ++seq_;
    testing::MustExec(*tdb_.db(),
                      "INSERT INTO runtime_events (id, account_id, workspace_id, root_chat_id, "
                      "chat_id, turn_id, workspace_seq, turn_seq, event_type, privacy_class, "
                      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'trace_safe', "
                      "'2025-03-01T09:00:00Z')",
                      {id, s_.account_id, s_.workspace_id, chat, chat, turn, seq_, seq_, type});
  }

  // The event id is not looked up, so it may name an event that does not exist. The blob is filled
  // to exactly the requested size, which makes the byte sums predictable.
  void payload(const std::string& ref, const std::string& event_id, int64_t blob_bytes,
               bool with_index) {
    testing::MustExec(
        *tdb_.db(),
        "INSERT INTO runtime_payload_refs (id, account_id, workspace_id, root_chat_id, chat_id, "
        "turn_id, event_id, payload_kind, storage_kind, storage_key, byte_length, content_hash, "
        "privacy_class, retention_policy, created_at) VALUES (?, ?, ?, ?, ?, 't', ?, "
        "'tool_output', 'sqlite_blob', 'k', ?, 'sha256:x', 'local_only', 'bounded_local', "
        "'2025-03-01T09:00:00Z')",
        {ref, s_.account_id, s_.workspace_id, s_.chat_id, s_.chat_id, event_id, blob_bytes});
    testing::MustExec(*tdb_.db(),
                      "INSERT INTO runtime_payload_blobs (payload_ref_id, account_id, "
                      "workspace_id, root_chat_id, chat_id, bytes, created_at) VALUES "
                      "(?, ?, ?, ?, ?, ?, '2025-03-01T09:00:00Z')",
                      {ref, s_.account_id, s_.workspace_id, s_.chat_id, s_.chat_id,
                       Blob{std::string(blob_bytes, 'x')}});
    if (!with_index) return;
    testing::MustExec(*tdb_.db(),
                      "INSERT INTO runtime_payload_indexes (id, account_id, workspace_id, "
                      "root_chat_id, chat_id, turn_id, payload_ref_id, index_kind, index_key, "
                      "created_at) VALUES (?, ?, ?, ?, ?, 't', ?, 'preview', 'p', "
                      "'2025-03-01T09:00:00Z')",
                      {"idx_" + ref, s_.account_id, s_.workspace_id, s_.chat_id, s_.chat_id, ref});
  }

  RuntimeEventCleanupPlan plan(const std::optional<std::vector<std::string>>& types) {
    auto conn = tdb_.rdb()->Acquire(kCtx);
    EXPECT_TRUE(conn);
    auto p = planRuntimeEventCleanup(kCtx, *conn, types);
    EXPECT_TRUE(p) << p.error().message();
    // A failed plan is recorded by the expectation above, and the zero plan lets the test carry on
    // to its own checks.
    return p.value_or(RuntimeEventCleanupPlan{});
  }

  testing::TempDatabase tdb_;
  testing::RuntimeScope s_;
  int64_t seq_ = 0;
};

TEST_F(RuntimeEventCleanupTest, PlanCountsHighVolumeEventsAndOrphanPayloads) {
  // Counts and byte sums cannot be negative, so a total of 0 shows that all six are 0. It also
  // covers the byte sum over no rows.
  RuntimeEventCleanupPlan empty = plan(std::nullopt);
  EXPECT_EQ(empty.high_volume_runtime_events + empty.server_internal_outbox_rows +
                empty.orphan_payload_refs + empty.orphan_payload_blobs +
                empty.orphan_payload_indexes + empty.orphan_payload_blob_bytes,
            0);

  event("e_tok1", s_.chat_id, "t", "token");
  event("e_tok2", s_.chat_id, "t", "token");
  event("e_plan", s_.chat_id, "t", "plan");
  event("e_done", s_.chat_id, "t", "message_complete");
  // The two rows differ in id and scope, so the expected count of 1 shows that the scope decides.
  for (auto [id, scope] : {std::pair{"o1", "server_internal"}, std::pair{"o2", "external"}}) {
    testing::MustExec(*tdb_.db(),
                      "INSERT INTO event_outbox (id, account_id, workspace_id, event_id, "
                      "aggregate_type, aggregate_id, topic, delivery_scope, status, created_at) "
                      "VALUES (?, ?, ?, 'e_done', 'chat', 'c', 'topic', ?, 'delivered', 'x')",
                      {id, s_.account_id, s_.workspace_id, scope});
  }
  payload("ref_gone", "e_deleted", 5, true);  // its event no longer exists
  payload("ref_token", "e_tok1", 3, false);   // hangs on a high-volume event
  payload("ref_done", "e_done", 11, true);    // hangs on a kept event

  RuntimeEventCleanupPlan builtin = plan(std::nullopt);
  // The two "token" events and the "plan" event are counted; "message_complete" is not a built-in
  // type.
  EXPECT_EQ(builtin.high_volume_runtime_events, 3);
  EXPECT_EQ(builtin.server_internal_outbox_rows, 1);
  EXPECT_EQ(builtin.orphan_payload_refs, 2);
  EXPECT_EQ(builtin.orphan_payload_blobs, 2);
  // 5 bytes from ref_gone plus 3 from ref_token; the 11 bytes of ref_done stay out because its
  // event is kept.
  EXPECT_EQ(builtin.orphan_payload_blob_bytes, 8);
  // Both ref_gone and ref_token are orphans, but ref_token was stored without an index entry.
  EXPECT_EQ(builtin.orphan_payload_indexes, 1);

  // The list reduces to "token" and "message_complete". The events are again 3, but different
  // ones: e_done comes in and e_plan drops out. With e_done listed, ref_done is an orphan as well,
  // so the bytes are 5 + 3 + 11 = 19.
  RuntimeEventCleanupPlan custom =
      plan(std::vector<std::string>{" token ", "token", "", "message_complete"});
  EXPECT_EQ(custom.high_volume_runtime_events, 3);
  EXPECT_EQ(custom.orphan_payload_refs, 3);
  EXPECT_EQ(custom.orphan_payload_blob_bytes, 19);
  EXPECT_EQ(custom.orphan_payload_indexes, 2);

  EXPECT_EQ(runtimeEventCleanupTypes(std::vector<std::string>{" ", ""}),
            runtimeEventCleanupBuiltinTypes());
}

TEST_F(RuntimeEventCleanupTest, InfoEventsComeInTurnBatchesOf400) {
  std::string other_chat = testing::AddChat(*tdb_.db(), s_, "chat_other");
  std::vector<std::string> turns;
  // 401 turns, one more than fits in a batch, numbered from 1000 so that all ids have equal length
  // and sort as text in numeric order.
  for (int i = 0; i < 401; ++i) turns.push_back("turn_" + std::to_string(1000 + i));
  // The last turn sorts first but sits alone in the second batch.
  turns.back() = "turn_0000";
  event("e1", s_.chat_id, "turn_1005", "info_message");
  event("e2", s_.chat_id, "turn_1001", "info_message");
  event("e3", s_.chat_id, "turn_0000", "info_message");
  // This event and the next two should be left out: one for its type, one for its chat and one for
  // a turn that is not in the list.
  event("e4", s_.chat_id, "turn_1001", "token");
  event("e5", other_chat, "turn_1001", "info_message");
  event("e6", s_.chat_id, "turn_unlisted", "info_message");
  event("e7", s_.chat_id, "turn_1001", "info_message");

  auto got = ListInfoByChatAndTurns(kCtx, *tdb_.rdb(), s_.chat_id, turns);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> ids;
  for (const RuntimeEvent& e : *got) ids.push_back(e.id);
  // In the first batch turn_1001 precedes turn_1005, and e2 precedes e7 by workspace sequence. e3
  // comes last because its turn is in the second batch; a single sorted query would have put it
  // first.
  EXPECT_EQ(ids, (std::vector<std::string>{"e2", "e7", "e1", "e3"}));

  EXPECT_TRUE(ListInfoByChatAndTurns(kCtx, *tdb_.rdb(), s_.chat_id, {})->empty());
  EXPECT_TRUE(ListInfoByChatAndTurns(kCtx, *tdb_.rdb(), "  ", turns)
                  .error()
                  .SameAs(ErrRuntimeEventInvalid));
}

}  // namespace
}  // namespace velmora::storage
