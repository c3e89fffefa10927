/*
 * Runs the event log's append and replay against a fixture database and checks sequence numbers,
 * stored values, refusals and rollback. A builder makes one valid append, a test changes the
 * fields it cares about, and the result is compared with the returned record, with a later read or
 * with row counts. Sequence numbers depend on what was appended before, so the order of appends
 * inside a test is part of its expectations. Two tests append from several threads at once and
 * then look for gaps and duplicates in the numbers.
 */
#include "storage/runtime_event_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "storage/agent_run_repository.h"
#include "storage/errors.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::storage {
namespace {

using testing::RuntimeFixture;

// Builds an append that passes validation as it stands, so a test can change one thing and know
// what caused the outcome. The root chat equals the chat because an event without a run is refused
// when they differ. The turn sequence number, version, payload and optional ids keep their empty
// or zero defaults.
RuntimeEventAppend event(std::string id, std::string turn = "t1") {
  RuntimeEventAppend a;
  a.event_id = std::move(id);
  a.account_id = "acc1";
  a.workspace_id = "ws1";
  a.root_chat_id = "c1";
  a.chat_id = "c1";
  a.turn_id = std::move(turn);
  a.event_type = "assistant_delta";
  a.privacy_class = "local_only";
  a.created_at = RuntimeFixture::kT;
  return a;
}

// Copies the scope from the append as it is now, so a test that changes the append's scope must do
// so before calling this. The event id stays empty, which lets the append fill it in.
RuntimePayloadRef refFor(const RuntimeEventAppend& a, std::string id, std::string_view bytes) {
  RuntimePayloadRef r;
  r.id = std::move(id);
  r.account_id = a.account_id;
  r.workspace_id = a.workspace_id;
  r.root_chat_id = a.root_chat_id;
  r.chat_id = a.chat_id;
  r.turn_id = a.turn_id;
  r.payload_kind = "tool_output";
  r.storage_kind = "sqlite_blob";
  // Uses r.id because the parameter was moved from above.
  r.storage_key = "key-" + r.id;
  // Length and hash both come from the bytes given here. A blob built with the same bytes matches
  // its ref, and one built with other bytes fails the integrity check.
  r.byte_length = static_cast<int64_t>(bytes.size());
  r.content_hash = "sha256:" + base::Sha256Hex(bytes);
  r.privacy_class = "local_only";
  r.retention_policy = "bounded_local";
  r.created_at = a.created_at;
  return r;
}

// The last member is a copy of the whole ref, taken at the time of the call. Changes to the ref
// must be made before this, or the blob carries the old values.
RuntimePayloadBlob blobFor(const RuntimePayloadRef& r, std::string bytes) {
  return RuntimePayloadBlob{r.id,      r.account_id, r.workspace_id, r.root_chat_id,
                            r.chat_id, bytes,        r.created_at,   r};
}

// GoogleTest builds a new fixture object for each test, so the sequence numbers a test expects
// count only its own appends.
class RuntimeEventRepositoryTest : public ::testing::Test {
 protected:
  // Takes the append by value, so whatever Append fills in is lost with the copy. Tests that look
  // at the outbox record or at the changed input call repo.Append themselves.
  base::Result<RuntimeEvent> append(RuntimeEventAppend a) {
    auto r = repo.Append(ctx, a);
    if (!r) return base::Fail(r.error());
    return r->event;
  }
  // Adds up the rows of the five tables an append can write. Counts are never negative, so a sum
  // of 0 proves that each table is empty.
  int64_t rowsLeft() {
    return f.count(
        "SELECT (SELECT COUNT(*) FROM runtime_events) + (SELECT COUNT(*) FROM event_outbox) + "
        "(SELECT COUNT(*) FROM runtime_payload_refs) + "
        "(SELECT COUNT(*) FROM runtime_payload_blobs) + "
        "(SELECT COUNT(*) FROM runtime_payload_indexes)");
  }

  // Must stay declared before repo, whose initialiser takes the pools from it; members are built
  // in declaration order.
  RuntimeFixture f;
  RuntimeEventRepository repo{f.db(), f.rdb()};
  base::Context ctx;
};

TEST_F(RuntimeEventRepositoryTest, SequenceNumbersPerWorkspaceAndTurn) {
  struct Step {
    const char* id;
    const char* turn;
    // Becomes the append's turn_seq, the lowest number the caller accepts.
    int64_t floor;
    int64_t want_ws;
    int64_t want_turn;
  };
  // The turn number is the larger of the floor and the turn's highest number plus one. For e5, t1
  // stands at 3, so the next would be 4, but the floor of 10 wins. For e6 it is 10 + 1 = 11, and
  // for e7 the floor of 2 is below 12 and has no effect. The workspace number ignores floors and
  // turns and runs from 1 to 7.
  const Step steps[] = {
      {"e1", "t1", 0, 1, 1},  {"e2", "t2", 0, 2, 1},   {"e3", "t1", 0, 3, 2},
      {"e4", "t1", 0, 4, 3},  {"e5", "t1", 10, 5, 10}, {"e6", "t1", 0, 6, 11},
      {"e7", "t1", 2, 7, 12},
  };
  for (const Step& s : steps) {
    RuntimeEventAppend a = event(s.id, s.turn);
    a.turn_seq = s.floor;
    auto e = append(a);
    ASSERT_TRUE(e) << s.id << ": " << e.error().message();
    EXPECT_EQ(e->workspace_seq, s.want_ws) << s.id;
    EXPECT_EQ(e->turn_seq, s.want_turn) << s.id;
  }
  // Another workspace numbers from 1.
  RuntimeEventAppend other = event("x-e1");
  // Account, workspace and chat have to change together, since an append whose scope does not
  // belong together is refused.
  other.account_id = "acc2";
  other.workspace_id = "ws2";
  other.root_chat_id = other.chat_id = "x1";
  auto e = append(other);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->workspace_seq, 1);
}

TEST_F(RuntimeEventRepositoryTest, StoresDefaultsAndOptionalColumns) {
  RuntimeEventAppend a = event("e1");
  // Blank text counts as no payload and is stored as an empty JSON object. The outbox payload,
  // never set here, ends up the same way.
  a.payload = "  ";
  a.correlation_id = " corr ";
  // An external outbox row is refused for a local_only event, so the builder's privacy class has
  // to be replaced.
  a.privacy_class = "trace_safe";
  a.outbox_id = "ob1";
  a.outbox_topic = "runtime.turn";
  a.outbox_delivery_scope = "external";
  auto r = repo.Append(ctx, a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->event.payload, "{}");
  EXPECT_EQ(r->event.event_version, 1);
  EXPECT_EQ(r->event.correlation_id, "corr");
  // Ids left empty come back as an absent optional, not as an empty string.
  EXPECT_FALSE(r->event.causation_id);
  EXPECT_FALSE(r->event.run_id);
  ASSERT_TRUE(r->outbox);
  EXPECT_EQ(r->outbox->status, "pending");
  EXPECT_EQ(r->outbox->aggregate_type, "runtime_event");
  EXPECT_EQ(r->outbox->aggregate_id, "e1");
  EXPECT_EQ(r->outbox->payload, "{}");
  EXPECT_EQ(r->outbox->attempts, 0);
}

// Turns a record into one line of text, so a mismatch shows both records in full. Optional values
// are quoted, which keeps a present but empty value ('') apart from an absent one (none). A field
// added to the record must be added here too, or the comparison will not notice it.
std::string dump(const RuntimeEvent& e) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", e.id, e.account_id,
                     e.workspace_id, e.root_chat_id, e.chat_id, e.turn_id, opt(e.run_id),
                     e.workspace_seq, e.turn_seq, e.event_type, e.event_version, e.payload,
                     e.privacy_class, opt(e.correlation_id), opt(e.causation_id),
                     opt(e.source_command_id), e.created_at);
}

// Same scheme for the outbox record, including the retry and delivery columns.
std::string dump(const RuntimeOutboxRecord& o) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", o.id, o.account_id,
                     o.workspace_id, o.event_id, o.aggregate_type, o.aggregate_id, o.topic,
                     o.delivery_scope, o.payload, o.status, o.attempts, opt(o.next_attempt_at),
                     opt(o.last_error), o.created_at, opt(o.delivered_at));
}

// The append answers from the values it bound instead of reading the rows
// back, so what it returns must be exactly what a later read finds.
TEST_F(RuntimeEventRepositoryTest, ReturnedRecordIsTheStoredRow) {
  {
    // One case below names cmd1 as its source command, and an append naming an unknown command is
    // refused, so the command is committed first. The inner block ends this transaction's scope
    // before the appends need the write connection.
    auto tx = f.db()->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(
        "INSERT INTO runtime_commands (id, account_id, workspace_id, root_chat_id, chat_id, "
        "command_type, status, idempotency_key, requested_by_user_id, "
        "actor_server_installation_id, actor_auth_mode, created_at) VALUES ('cmd1', 'acc1', "
        "'ws1', 'c1', 'c1', 'thread.turn.start', 'accepted', 'k1', 'u1', 'srv1', "
        "'server_session', ?1)",
        {RuntimeFixture::kT}));
    ASSERT_TRUE(tx->Commit());
  }
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. It runs after the
    // event id is set, so the outbox cases can derive their own id from it.
    void (*mutate)(RuntimeEventAppend&);
  };
  const Case cases[] = {
      {"plain", [](RuntimeEventAppend&) {}},
      {"blank payload and version 0", [](RuntimeEventAppend& a) { a.payload = " \n "; }},
      {"payload and version as given",
       [](RuntimeEventAppend& a) {
         // The spaces inside the JSON string must survive: blank payloads are replaced, others are
         // stored untouched.
         a.payload = R"({"text":"  padded  "})";
         a.event_version = 3;
       }},
      {"padded optional ids are trimmed",
       [](RuntimeEventAppend& a) {
         a.correlation_id = " corr ";
         a.causation_id = "\tcause";
         a.source_command_id = " cmd1 ";
       }},
      {"blank optional ids are none",
       [](RuntimeEventAppend& a) {
         a.correlation_id = "  ";
         a.causation_id = "";
         a.run_id = "";
       }},
      {"floor above the stored maximum", [](RuntimeEventAppend& a) { a.turn_seq = 40; }},
      {"floor below it", [](RuntimeEventAppend& a) { a.turn_seq = 1; }},
      {"with an outbox row",
       [](RuntimeEventAppend& a) {
         a.privacy_class = "trace_safe";
         a.outbox_id = "ob-" + a.event_id;
         a.outbox_topic = "runtime.turn";
         a.outbox_delivery_scope = "external";
         a.outbox_payload = R"({"n":1})";
       }},
      {"with a blank outbox payload",
       [](RuntimeEventAppend& a) {
         a.privacy_class = "trace_safe";
         a.outbox_id = "ob-" + a.event_id;
         a.outbox_topic = "runtime.turn";
         a.outbox_delivery_scope = "external";
         a.outbox_payload = "  ";
       }},
  };
  int n = 0;
  // The cases share one database and build on each other's rows, so reordering them changes which
  // numbers the floor cases meet.
  for (const Case& tc : cases) {
    ++n;
    // Odd cases go to t1 and even ones to t2. The sixth case finds t2 at 2, so its floor of 40 is
    // used; the seventh finds t1 at 3, so the next number is 4 and its floor of 1 has no effect.
    RuntimeEventAppend a = event("e" + std::to_string(n), n % 2 ? "t1" : "t2");
    tc.mutate(a);
    auto r = repo.Append(ctx, a);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    // Reads through the other pool, after Append has committed, so the comparison is with the
    // committed row and not with anything held by the writer.
    auto conn = f.rdb()->Acquire(ctx);
    ASSERT_TRUE(conn);
    auto stored = runtimeEventByID(ctx, *conn, a.event_id);
    ASSERT_TRUE(stored) << tc.name << ": " << stored.error().message();
    EXPECT_EQ(dump(r->event), dump(*stored)) << tc.name;
    // An outbox record is returned exactly when the append named an outbox id.
    ASSERT_EQ(r->outbox.has_value(), !a.outbox_id.empty()) << tc.name;
    if (r->outbox) {
      auto ob = runtimeOutboxByID(ctx, *conn, a.outbox_id);
      ASSERT_TRUE(ob) << tc.name << ": " << ob.error().message();
      EXPECT_EQ(dump(*r->outbox), dump(*ob)) << tc.name;
    }
  }
}

// The append's reads and the turn replay stay index searches: the MAX + 1
// reads and both replays are served by the two unique sequence indexes.
TEST_F(RuntimeEventRepositoryTest, SequenceReadsAndReplayUseTheUniqueIndexes) {
  // The statements are written out here and not taken from the repository, so a query changed
  // there has to be changed here as well.
  struct Case {
    const char* sql;
    const char* index;
  };
  // In the last statement, the unary plus keeps SQLite from using an index for the workspace_seq
  // condition. The planner is left with the turn index, which already yields turn_seq order; going
  // through the workspace index would require a sort.
  const Case cases[] = {
      {"SELECT COALESCE(MAX(workspace_seq), 0) + 1 FROM runtime_events WHERE workspace_id = 'ws1'",
       "idx_runtime_events_workspace_seq"},
      {"SELECT COALESCE(MAX(turn_seq), 0) + 1 FROM runtime_events WHERE workspace_id = 'ws1' AND "
       "root_chat_id = 'c1' AND chat_id = 'c1' AND turn_id = 't1'",
       "idx_runtime_events_turn_seq"},
      {"SELECT id FROM runtime_events WHERE workspace_id = 'ws1' AND root_chat_id = 'c1' AND "
       "chat_id = 'c1' AND turn_id = 't1' AND turn_seq > 5 ORDER BY turn_seq ASC LIMIT 100",
       "idx_runtime_events_turn_seq"},
      // After a workspace sequence: the turn's own rows, already in order.
      {"SELECT id FROM runtime_events WHERE workspace_id = 'ws1' AND root_chat_id = 'c1' AND "
       "chat_id = 'c1' AND turn_id = 't1' AND +workspace_seq > 5 ORDER BY turn_seq ASC LIMIT 100",
       "idx_runtime_events_turn_seq"},
  };
  for (const Case& tc : cases) {
    // EXPLAIN QUERY PLAN describes the plan without running the query, so no events need to be
    // stored.
    auto st = f.rdb()->Query(ctx, std::string("EXPLAIN QUERY PLAN ") + tc.sql);
    ASSERT_TRUE(st) << st.error().message();
    std::string plan;
    for (base::Status row : Rows(*st)) {
      ASSERT_TRUE(row) << row.error().message();
      // Column 3 of the plan output is the readable description of the step.
      plan += st->Text(3) + "\n";
    }
    EXPECT_NE(plan.find(tc.index), std::string::npos) << tc.sql << "\n" << plan;
    // SQLite writes SEARCH when it seeks through an index and SCAN when it walks a whole table or
    // index.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << tc.sql << "\n" << plan;
    // A temporary B-tree would mean that the rows are sorted after being read, instead of arriving
    // in index order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << tc.sql << "\n" << plan;
  }
}

TEST_F(RuntimeEventRepositoryTest, RejectsInvalidAppendsBeforeWriting) {
  struct Case {
    const char* name;
    void (*mutate)(RuntimeEventAppend&);
    // Compared with base::Is, so an error that wraps the sentinel also counts.
    const base::Error& want;
  };
  const Case cases[] = {
      {"blank event type", [](RuntimeEventAppend& a) { a.event_type = " "; },
       ErrRuntimeEventInvalid},
      {"neither turn nor run", [](RuntimeEventAppend& a) { a.turn_id = ""; },
       ErrRuntimeEventInvalid},
      {"padded turn", [](RuntimeEventAppend& a) { a.turn_id = "t1 "; }, ErrRuntimeEventInvalid},
      {"root differs without run", [](RuntimeEventAppend& a) { a.chat_id = "c2"; },
       ErrRuntimeEventRootChatMismatch},
      {"negative version", [](RuntimeEventAppend& a) { a.event_version = -1; },
       ErrRuntimeEventInvalid},
      {"negative turn seq", [](RuntimeEventAppend& a) { a.turn_seq = -1; }, ErrRuntimeEventInvalid},
      {"empty privacy", [](RuntimeEventAppend& a) { a.privacy_class = ""; },
       ErrRuntimeEventInvalid},
      {"internal outbox",
       [](RuntimeEventAppend& a) {
         // With trace_safe the privacy rule is satisfied, which leaves the delivery scope as the
         // reason for the refusal.
         a.privacy_class = "trace_safe";
         a.outbox_id = "ob";
         a.outbox_topic = "t";
         a.outbox_delivery_scope = "server_internal";
       },
       ErrRuntimeEventInvalid},
      {"external outbox of local event",
       [](RuntimeEventAppend& a) {
         // The privacy class stays local_only from the builder while id, topic and scope are
         // filled in, so it is the privacy rule that refuses this one.
         a.outbox_id = "ob";
         a.outbox_topic = "t";
         a.outbox_delivery_scope = "external";
       },
       ErrRuntimeEventExternalPrivacy},
      {"outbox payload alone", [](RuntimeEventAppend& a) { a.outbox_payload = "{}"; },
       ErrRuntimeEventInvalid},
      {"ref of another event",
       [](RuntimeEventAppend& a) {
         a.payload_refs.push_back(refFor(a, "ref1", "x"));
         // Set after refFor, which leaves the id empty; an empty id would be filled in and
         // accepted.
         a.payload_refs.back().event_id = "e-other";
       },
       ErrRuntimeEventOwnershipMismatch},
      {"ref of another turn",
       [](RuntimeEventAppend& a) {
         a.payload_refs.push_back(refFor(a, "ref1", "x"));
         a.payload_refs.back().turn_id = "t9";
       },
       ErrRuntimeEventOwnershipMismatch},
      {"blob without its ref",
       [](RuntimeEventAppend& a) { a.payload_blobs.push_back(blobFor(refFor(a, "r", "x"), "x")); },
       ErrRuntimeEventOwnershipMismatch},
      {"chat of another workspace",
       [](RuntimeEventAppend& a) { a.chat_id = a.root_chat_id = "x1"; },
       ErrRuntimeEventOwnershipMismatch},
      {"unknown chat", [](RuntimeEventAppend& a) { a.chat_id = a.root_chat_id = "zz"; },
       ErrNotFound},
      {"account of another workspace", [](RuntimeEventAppend& a) { a.account_id = "acc2"; },
       ErrRuntimeEventOwnershipMismatch},
      {"workspace named for a chat of another",
       [](RuntimeEventAppend& a) {
         // acc2 and ws2 do belong together, as the two-workspace tests show. What fails is that
         // the chat is still c1 of ws1.
         a.account_id = "acc2";
         a.workspace_id = "ws2";
       },
       ErrRuntimeEventOwnershipMismatch},
      {"chat of a workspace without account",
       [](RuntimeEventAppend& a) {
         a.chat_id = a.root_chat_id = "n1";
         a.workspace_id = "ws3";
       },
       ErrRuntimeEventOwnershipMismatch},
      {"unknown run", [](RuntimeEventAppend& a) { a.run_id = "run-none"; },
       ErrRuntimeEventOwnershipMismatch},
      {"unknown source command", [](RuntimeEventAppend& a) { a.source_command_id = "cmd-none"; },
       ErrRuntimeEventOwnershipMismatch},
  };
  for (const Case& tc : cases) {
    // Each case can reuse the id e1 because none of the earlier ones may have stored it.
    RuntimeEventAppend a = event("e1");
    tc.mutate(a);
    auto r = repo.Append(ctx, a);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), tc.want)) << tc.name << ": " << r.error().message();
  }
  // One check after the loop is enough, since nothing here deletes rows and a row written by any
  // case would still be counted.
  EXPECT_EQ(rowsLeft(), 0);
}

TEST_F(RuntimeEventRepositoryTest, PayloadRowsCommitWithTheEvent) {
  RuntimeEventAppend a = event("e1");
  a.payload_refs.push_back(refFor(a, "ref1", "hello"));  // no event id: takes the append's
  // The blob copies the ref while its event id is still empty, so this also covers a blob whose
  // embedded ref was not yet completed.
  a.payload_blobs.push_back(blobFor(a.payload_refs[0], "hello"));
  a.payload_indexes.push_back(RuntimePayloadIndex{"ix1", "acc1", "ws1", "c1", "c1", "t1", "ref1",
                                                  "path", "a.txt", "", RuntimeFixture::kT});
  auto r = repo.Append(ctx, a);
  ASSERT_TRUE(r) << r.error().message();
  // Append takes its input by reference and writes the filled-in id back, so the caller sees it.
  EXPECT_EQ(a.payload_refs[0].event_id, "e1");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_payload_refs WHERE event_id = 'e1'"), 1);
  // For a BLOB, SQLite's length counts bytes, and "hello" has 5.
  EXPECT_EQ(f.count("SELECT length(bytes) FROM runtime_payload_blobs WHERE payload_ref_id = "
                    "'ref1'"),
            5);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_payload_indexes"), 1);
}

TEST_F(RuntimeEventRepositoryTest, FailedAppendLeavesNothingAndConsumesNoNumber) {
  struct Case {
    const char* name;
    void (*mutate)(RuntimeEventAppend&);
    // A pointer and not a reference, because the duplicate id case has no sentinel to compare
    // with.
    const base::Error* want;  // null: only the wrapped message is checked
  };
  const Case cases[] = {
      {"short blob",
       [](RuntimeEventAppend& a) {
         // The ref records 5 bytes and the hash of "hello", while the blob brings the 4 bytes of
         // "hell".
         a.payload_refs.push_back(refFor(a, "ref1", "hello"));
         a.payload_blobs.push_back(blobFor(a.payload_refs[0], "hell"));
       },
       &ErrRuntimePayloadBlobIntegrity},
      {"blob of a local file ref",
       [](RuntimeEventAppend& a) {
         a.payload_refs.push_back(refFor(a, "ref1", "hello"));
         // Changed before blobFor, so the ref and the copy inside the blob agree on local_file and
         // the storage kind itself is what gets refused.
         a.payload_refs[0].storage_kind = "local_file";
         a.payload_blobs.push_back(blobFor(a.payload_refs[0], "hello"));
       },
       &ErrRuntimeEventOwnershipMismatch},
      {"index of an unknown ref",
       [](RuntimeEventAppend& a) {
         a.payload_refs.push_back(refFor(a, "ref1", "hello"));
         a.payload_indexes.push_back(RuntimePayloadIndex{"ix1", "acc1", "ws1", "c1", "c1", "t1",
                                                         "ref-none", "path", "k", "",
                                                         RuntimeFixture::kT});
       },
       &ErrRuntimeEventOwnershipMismatch},
      {"duplicate event id", [](RuntimeEventAppend& a) { a.event_id = "e0"; }, nullptr},
  };
  // Takes workspace number 1 and turn number 1, and gives the duplicate id case a row to collide
  // with.
  ASSERT_TRUE(append(event("e0")));
  for (const Case& tc : cases) {
    RuntimeEventAppend a = event("e1");
    tc.mutate(a);
    auto r = repo.Append(ctx, a);
    ASSERT_FALSE(r) << tc.name;
    if (tc.want) {
      EXPECT_TRUE(base::Is(r.error(), *tc.want)) << tc.name << ": " << r.error().message();
    } else {
      // The failure carries the operation and the event id in front of SQLite's own constraint
      // text.
      EXPECT_TRUE(r.error().message().starts_with("runtime_events.Append(e0): UNIQUE"))
          << r.error().message();
    }
    // The one row left is the event e0, which has no outbox or payload rows. Checking inside the
    // loop names the case that left something behind.
    EXPECT_EQ(rowsLeft(), 1) << tc.name;
  }
  auto next = append(event("e2"));
  ASSERT_TRUE(next) << next.error().message();
  // Only e0 was stored before, so four failed appends in between must still leave 2 as the next
  // number in both sequences.
  EXPECT_EQ(next->workspace_seq, 2);
  EXPECT_EQ(next->turn_seq, 2);
}

// The run belongs to c2 under the root c1. Naming its id is what allows chat and root to differ;
// the same pair without a run gives ErrRuntimeEventRootChatMismatch.
TEST_F(RuntimeEventRepositoryTest, RunEventMayNameSubthreadOfItsRun) {
  AgentRun run;
  run.id = "run1";
  run.account_id = "acc1";
  run.workspace_id = "ws1";
  run.root_chat_id = "c1";
  run.chat_id = "c2";
  run.agent_name = "executor";
  run.agent_kind = "execution";
  run.trigger_kind = "workflow";
  run.runtime_kind = "acp";
  run.provider_type = "acp";
  run.provider_name = "agent";
  run.status = "running";
  run.system_actor = "workflow";
  run.started_at = run.last_activity_at = RuntimeFixture::kT;
  {
    // The run has to be committed before the append, which refuses a run it cannot find.
    auto tx = f.db()->Begin(ctx);
    ASSERT_TRUE(tx);
    auto stored = insertAgentRun(ctx, *tx, run);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(tx->Commit());
  }
  // An empty turn is accepted here because a run id is given; an event with neither is invalid.
  RuntimeEventAppend a = event("e1", "");
  a.chat_id = "c2";
  a.run_id = "run1";
  auto e = append(a);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->turn_id, "");
  EXPECT_EQ(e->run_id, "run1");
  EXPECT_EQ(e->root_chat_id, "c1");
}

TEST_F(RuntimeEventRepositoryTest, ConcurrentAppendsGetGaplessUniqueNumbers) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::mutex mu;
  std::vector<RuntimeEvent> stored;
  {
    // A jthread joins when destroyed, so leaving this block waits for every writer. After it, the
    // results can be read without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          RuntimeEventAppend a =
              event("e-" + std::to_string(t) + "-" + std::to_string(i), t % 2 ? "ta" : "tb");
          auto r = repo.Append(base::Context::Background(), a);
          // Inside a thread, ASSERT_TRUE leaves just this lambda. A failed append therefore also
          // shows as a missing entry in the size check below.
          ASSERT_TRUE(r) << r.error().message();
          // Locked only around the shared vector, after the append, so the appends themselves
          // still compete with each other.
          std::lock_guard lock(mu);
          stored.push_back(r->event);
        }
      });
    }
  }
  ASSERT_EQ(stored.size(), size_t{kThreads * kPerThread});
  std::vector<int64_t> ws;
  std::map<std::string, std::vector<int64_t>> by_turn;
  for (const RuntimeEvent& e : stored) {
    ws.push_back(e.workspace_seq);
    by_turn[e.turn_id].push_back(e.turn_seq);
  }
  auto expectOneToN = [](std::vector<int64_t> v, const std::string& what) {
    // Results arrive in the order the threads took the lock, not in sequence order. Once sorted,
    // position i must hold i + 1: in 1, 2, 2, 4 the third value is 2 instead of 3, which exposes
    // both the duplicate and the gap.
    std::sort(v.begin(), v.end());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(v[i], int64_t(i + 1)) << what << " has a gap or a duplicate";
    }
  };
  expectOneToN(ws, "workspace_seq");
  for (const auto& [turn, seqs] : by_turn) expectOneToN(seqs, "turn_seq of " + turn);
}

// Appends of two workspaces and several turns at once: each workspace
// numbers from 1 without a gap, each turn likewise, so the one read that
// gives both next numbers never mixes the scopes.
TEST_F(RuntimeEventRepositoryTest, ConcurrentAppendsOfTwoWorkspacesNumberEachOnItsOwn) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20;
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> by_workspace, by_turn;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each thread switches workspace on every step, so appends of both keep interleaving: 10
          // of its 20 go to each, 60 per workspace in total.
          const bool second = (t + i) % 2 == 1;
          RuntimeEventAppend a = event("w-" + std::to_string(t) + "-" + std::to_string(i),
                                       "turn-" + std::to_string(t % 3));
          if (second) {
            a.account_id = "acc2";
            a.workspace_id = "ws2";
            a.root_chat_id = a.chat_id = "x1";
          }
          auto r = repo.Append(base::Context::Background(), a);
          ASSERT_TRUE(r) << r.error().message();
          std::lock_guard lock(mu);
          by_workspace[r->event.workspace_id].push_back(r->event.workspace_seq);
          // The same turn names occur in both workspaces, so the key needs the workspace to keep
          // their numbers apart.
          by_turn[r->event.workspace_id + "/" + r->event.turn_id].push_back(r->event.turn_seq);
        }
      });
    }
  }
  auto expectOneToN = [](std::vector<int64_t> v, const std::string& what) {
    std::sort(v.begin(), v.end());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(v[i], int64_t(i + 1)) << what << " has a gap or a duplicate";
    }
  };
  ASSERT_EQ(by_workspace.size(), 2u);
  for (const auto& [ws, seqs] : by_workspace) expectOneToN(seqs, "workspace_seq of " + ws);
  // Three turn names in each of two workspaces, with 20 events apiece.
  ASSERT_EQ(by_turn.size(), 6u);
  for (const auto& [turn, seqs] : by_turn) expectOneToN(seqs, "turn_seq of " + turn);
  // What was answered is what is stored.
  EXPECT_EQ(f.count("SELECT COUNT(DISTINCT workspace_id || ':' || workspace_seq) FROM "
                    "runtime_events"),
            kThreads * kPerThread);
}

TEST_F(RuntimeEventRepositoryTest, ReplayByTurnOrWorkspacePosition) {
  // Interleave two turns so the two positions differ.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(append(event("e" + std::to_string(i), i % 2 ? "t1" : "t2")));
  }
  // The values after the turn are the workspace position 100, the turn position 3 and the limit 0.
  // No event has a workspace number above 12, so any result proves that the turn position decided.
  RuntimeEventReplayQuery q{"ws1", "c1", "c1", "t1", 100, 3, 0};
  auto by_turn = repo.ReplayThread(ctx, q);
  ASSERT_TRUE(by_turn) << by_turn.error().message();
  std::vector<int64_t> seqs;
  for (const RuntimeEvent& e : *by_turn) seqs.push_back(e.turn_seq);
  EXPECT_EQ(seqs, (std::vector<int64_t>{4, 5, 6}));  // the workspace position is ignored

  // With no turn position, the workspace position takes effect.
  q.after_turn_seq = 0;
  q.after_workspace_seq = 6;  // t1 holds workspace numbers 1, 3, ..., 11
  auto by_ws = repo.ReplayThread(ctx, q);
  ASSERT_TRUE(by_ws) << by_ws.error().message();
  seqs.clear();
  for (const RuntimeEvent& e : *by_ws) seqs.push_back(e.workspace_seq);
  EXPECT_EQ(seqs, (std::vector<int64_t>{7, 9, 11}));

  // With both positions at 0 the replay starts at the turn's first event, and the limit alone cuts
  // its six events to two.
  q.after_workspace_seq = 0;
  q.limit = 2;
  auto limited = repo.ReplayThread(ctx, q);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);

  // The padded turn id is refused, not trimmed, unlike optional ids such as the correlation id in
  // an append.
  q.turn_id = " t1";
  auto bad = repo.ReplayThread(ctx, q);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrRuntimeEventInvalid));
}

TEST_F(RuntimeEventRepositoryTest, ReplayDefaultLimitIsOneHundred) {
  // Five more events than the default limit, so a cut at 100 can be told from a full replay. The
  // second query shows that an explicit limit above 100 is honoured.
  for (int i = 1; i <= 105; ++i) ASSERT_TRUE(append(event("e" + std::to_string(i))));
  auto all = repo.ReplayThread(ctx, {"ws1", "c1", "c1", "t1", 0, 0, 0});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 100u);
  auto more = repo.ReplayThread(ctx, {"ws1", "c1", "c1", "t1", 0, 0, 500});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->size(), 105u);
}

}  // namespace
}  // namespace velmora::storage
