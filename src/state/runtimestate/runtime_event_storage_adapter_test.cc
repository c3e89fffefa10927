/*
 * Runs the adapter against a fixture database and checks both the returned events and the rows
 * left in the payload tables. The shared adapter uses the default limits with counted ids, so the
 * first large payload in a test gets ref_1 and idx_1. Tests that need tiny limits or blank ids
 * build a second adapter over the same repository. The events share one workspace, chat and turn,
 * so their sequence numbers count up within a test.
 */
#include "state/runtimestate/runtime_event_storage_adapter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/hash.h"
#include "base/json.h"
#include "storage/runtime_fixture_testing.h"

namespace velmora::runtimestate {
namespace {

using storage::testing::RuntimeFixture;

// Leaves the turn sequence and the outbox fields unset; a test that wants an outbox record fills
// them in. The time has a +01:00 offset so that a conversion to UTC would show up.
runtimeevents::AppendDurableEvent event(std::string id, std::string type, std::string payload) {
  return {.event_id = std::move(id),
          .account_id = "acc1",
          .workspace_id = "ws1",
          .root_chat_id = "c1",
          .chat_id = "c1",
          .turn_id = "turn_1",
          .event_type = std::move(type),
          .event_version = 1,
          .payload = std::move(payload),
          .privacy_class = "local_only",
          .created_at = "2025-01-31T12:00:00+01:00"};
}

// A JSON string payload of exactly `n` bytes.
std::string jsonPayloadOfSize(size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// Member order matters: repo takes its handles from f, and adapter keeps a reference to repo, so
// each must be constructed after the one it uses and destroyed before it.
class RuntimeEventStorageAdapterTest : public ::testing::Test {
 protected:
  int64_t count(const char* table) { return f.count(std::string("SELECT COUNT(*) FROM ") + table); }
  // Reads the first column of the first row for one bound id, and a missing row counts as a test
  // failure. It uses EXPECT because GoogleTest's fatal assertions work only in functions returning
  // void.
  std::string text(std::string_view sql, std::string_view id) {
    auto st = f.rdb()->Query(ctx, sql, {std::string(id)});
    EXPECT_TRUE(st) << sql;
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return st->Text(0);
  }

  RuntimeFixture f;
  storage::RuntimeEventRepository repo{f.db(), f.rdb()};
  int next_ref = 0;
  // The two zeros select the default limits. The index generator reads the counter without raising
  // it, which gives matching numbers only because the adapter asks for the reference id first.
  RuntimeEventStorageAdapter adapter = NewRuntimeEventStorageAdapterWithOptions(
      repo, 0, 0, [this] { return "ref_" + std::to_string(++next_ref); },
      [this] { return "idx_" + std::to_string(next_ref); });
  base::Context ctx;
};

TEST_F(RuntimeEventStorageAdapterTest, InlineLimitBoundary) {
  const std::string at_limit = jsonPayloadOfSize(65536);
  auto inline_event = adapter.AppendDurableEvent(ctx, event("e1", "tool_result", at_limit));
  ASSERT_TRUE(inline_event) << inline_event.error().message();
  EXPECT_EQ(inline_event->event.payload, at_limit);
  EXPECT_EQ(count("runtime_payload_refs"), 0);

  const std::string over = jsonPayloadOfSize(65537);
  auto big = adapter.AppendDurableEvent(ctx, event("e2", "tool_result", over));
  ASSERT_TRUE(big) << big.error().message();
  const std::string hash = "sha256:" + base::Sha256Hex(over);
  // The preview is the first 1024 payload bytes: the opening quote and 1023 x. The quote appears
  // as \" because the payload text is itself a string inside the reference JSON.
  const std::string want =
      R"({"byte_length":65537,"content_hash":")" + hash +
      R"(","payload_kind":"tool_output","payload_ref_id":"ref_1","preview":")" +
      std::string("\\\"") + std::string(1023, 'x') + R"(","storage_kind":"sqlite_blob"})";
  EXPECT_EQ(big->event.payload, want);
  // The event was sent without a turn sequence; storage numbered it 2, after the inline event.
  EXPECT_EQ(big->event.turn_seq, 2);

  EXPECT_EQ(text("SELECT bytes FROM runtime_payload_blobs WHERE payload_ref_id = ?", "ref_1"),
            over);
  EXPECT_EQ(text("SELECT storage_key FROM runtime_payload_refs WHERE id = ?", "ref_1"),
            "runtime/payloads/ref_1");
  EXPECT_EQ(text("SELECT retention_policy FROM runtime_payload_refs WHERE id = ?", "ref_1"),
            "bounded_local");
  EXPECT_EQ(text("SELECT event_id FROM runtime_payload_refs WHERE id = ?", "ref_1"), "e2");
  EXPECT_EQ(text("SELECT index_key FROM runtime_payload_indexes WHERE id = ?", "idx_1"),
            "event:tool_result");
  // Counted in the index row, where the preview is raw text, so the escaping seen in the reference
  // adds nothing.
  EXPECT_EQ(text("SELECT preview FROM runtime_payload_indexes WHERE id = ?", "idx_1").size(),
            1024u);

  // Replay hands back the reference, not the full bytes.
  auto replay = adapter.ReplayThreadEvents(
      ctx, {.workspace_id = "ws1", .root_chat_id = "c1", .chat_id = "c1", .turn_id = "turn_1"});
  ASSERT_TRUE(replay) << replay.error().message();
  ASSERT_EQ(replay->size(), 2u);
  EXPECT_EQ((*replay)[0].payload, at_limit);
  EXPECT_EQ((*replay)[1].payload, want);
  // The time comes back as the text that was sent, offset included.
  EXPECT_EQ((*replay)[1].created_at, "2025-01-31T12:00:00+01:00");
}

TEST_F(RuntimeEventStorageAdapterTest, MessageCompleteKeepsOnlyNonZeroUsageAndNoPreview) {
  // The padding alone is above 65536 bytes, so both payloads in this test take the reference path.
  std::string padding(70000, 'p');
  std::string payload = R"({"id":"msg_1","content":")" + padding +
                        R"(","detailed_usage":{"input_tokens":12,"output_tokens":0,)"
                        R"("cache_read_tokens":3,"cache_write_tokens":0,"reasoning_tokens":0,)"
                        R"("cost":0.25}})";
  auto r = adapter.AppendDurableEvent(ctx, event("e1", "message_complete", payload));
  ASSERT_TRUE(r) << r.error().message();
  auto ref = base::ParseOrderedJSON(r->event.payload);
  ASSERT_TRUE(ref);
  EXPECT_FALSE(ref->contains("preview"));
  // Zero counters are gone and the rest keep the adapter's order. ParseOrderedJSON matters here: a
  // sorting parser would put cache_read_tokens first.
  EXPECT_EQ(base::DumpJSON((*ref)["detailed_usage"]),
            R"({"input_tokens":12,"cache_read_tokens":3,"cost":0.25})");
  EXPECT_EQ((*ref)["payload_kind"], "diagnostic_blob");
  // The helper also fails on a missing row, so this proves that the index row exists and that its
  // preview is empty.
  EXPECT_EQ(text("SELECT preview FROM runtime_payload_indexes WHERE id = ?", "idx_1"), "");

  // Without a usage object there is no usage entry at all.
  auto bare = adapter.AppendDurableEvent(
      ctx, event("e2", "message_complete", R"({"content":")" + padding + R"("})"));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->event.payload.find("detailed_usage"), std::string::npos);
}

TEST_F(RuntimeEventStorageAdapterTest, ExternalOutboxRetention) {
  auto e = event("e1", "file_diff", jsonPayloadOfSize(70000));
  e.privacy_class = "trace_safe";
  e.outbox_id = "ob1";
  e.outbox_topic = "turn.events";
  // This field alone decides the retention policy checked below; the privacy class plays no part
  // in it.
  e.outbox_delivery_scope = "external";
  e.outbox_payload = R"({"k":1})";
  auto r = adapter.AppendDurableEvent(ctx, e);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->outbox);
  EXPECT_EQ(r->outbox->id, "ob1");
  EXPECT_EQ(r->outbox->payload, R"({"k":1})");
  // An undelivered record reads as "" and not as an absent value.
  EXPECT_EQ(r->outbox->delivered_at, "");
  EXPECT_EQ(text("SELECT retention_policy FROM runtime_payload_refs WHERE id = ?", "ref_1"),
            "external_outbox");
  EXPECT_EQ(text("SELECT payload_kind FROM runtime_payload_refs WHERE id = ?", "ref_1"),
            "file_diff");
}

TEST_F(RuntimeEventStorageAdapterTest, PreviewNeverSplitsACharacter) {
  // 1023 ASCII bytes, then a two-byte character across the preview cut.
  std::string payload = "\"" + std::string(1022, 'a') + "\u00e9" + std::string(70000, 'b') + "\"";
  auto r = adapter.AppendDurableEvent(ctx, event("e1", "terminal_output", payload));
  ASSERT_TRUE(r) << r.error().message();
  std::string preview = text("SELECT preview FROM runtime_payload_indexes WHERE id = ?", "idx_1");
  // The opening quote and 1022 a make 1023 bytes, so the two-byte character takes bytes 1024 and
  // 1025. A cut at 1024 would keep half of it, so the preview stops at 1023.
  EXPECT_EQ(preview.size(), 1023u);
  // An escaped replacement character in the reference would be the trace of a broken sequence.
  EXPECT_EQ(r->event.payload.find("\\ufffd"), std::string::npos);
}

TEST_F(RuntimeEventStorageAdapterTest, FailedBlobInsertLeavesNothingAndConsumesNoSequence) {
  // The trigger makes the blob insert fail inside the append, so the empty tables below show that
  // the event and its companion rows are undone together.
  f.exec(
      "CREATE TRIGGER refuse_blobs BEFORE INSERT ON runtime_payload_blobs "
      "BEGIN SELECT RAISE(ABORT, 'blob refused'); END");
  auto r = adapter.AppendDurableEvent(ctx, event("e1", "tool_result", jsonPayloadOfSize(65537)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("blob refused"), std::string::npos) << r.error().message();
  for (const char* t : {"runtime_events", "runtime_payload_refs", "runtime_payload_blobs",
                        "runtime_payload_indexes"}) {
    EXPECT_EQ(count(t), 0) << t;
  }
  f.exec("DROP TRIGGER refuse_blobs");
  auto next = adapter.AppendDurableEvent(ctx, event("e2", "token", R"({"text":"hi"})"));
  ASSERT_TRUE(next) << next.error().message();
  // Both sequences start at 1, so the refused append used up no number in the turn or the
  // workspace.
  EXPECT_EQ(next->event.turn_seq, 1);
  EXPECT_EQ(next->event.workspace_seq, 1);
}

TEST_F(RuntimeEventStorageAdapterTest, BlankGeneratedIDsWriteNothing) {
  struct Case {
    const char* name;
    IDGenerator ref, index;
  } cases[] = {
      {"blank ref id", [] { return std::string("  "); }, [] { return std::string("i"); }},
      {"blank index id", [] { return std::string("r"); }, [] { return std::string(""); }},
  };
  for (const auto& c : cases) {
    // With a limit of 10, the 11-byte payload is just large enough to need ids; an inline one
    // would never call the generators. Event id e1 can serve both cases because neither leaves a
    // row.
    auto a = NewRuntimeEventStorageAdapterWithOptions(repo, 10, 4, c.ref, c.index);
    auto r = a.AppendDurableEvent(ctx, event("e1", "tool_result", jsonPayloadOfSize(11)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), storage::ErrRuntimePayloadInvalid)) << c.name;
    EXPECT_EQ(r.error().message(), "runtime payload invalid");
    EXPECT_EQ(count("runtime_events"), 0) << c.name;
  }
}

TEST_F(RuntimeEventStorageAdapterTest, SmallLimitsAndDefaultIDs) {
  auto a = NewRuntimeEventStorageAdapterWithOptions(repo, 10, 4, {}, {});
  // The payload is 14 bytes against a limit of 10, and its first 4 bytes, {"q", are the expected
  // preview. The preview need not be valid JSON.
  auto r = a.AppendDurableEvent(ctx, event("e1", "search_results", R"({"q":"abcdef"})"));
  ASSERT_TRUE(r) << r.error().message();
  auto ref = base::ParseOrderedJSON(r->event.payload);
  ASSERT_TRUE(ref);
  EXPECT_EQ((*ref)["preview"], R"({"q")");
  EXPECT_EQ((*ref)["payload_kind"], "search_results");
  std::string id = (*ref)["payload_ref_id"];
  EXPECT_EQ(id.rfind("payload_ref_", 0), 0u);
  EXPECT_EQ(id.size(), std::string("payload_ref_").size() + 36);
  // The index id does not appear in the reference JSON, so its default prefix has to be checked in
  // the table.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM runtime_payload_indexes WHERE id LIKE 'payload_index_%'"),
            1);
}

// The last three cases cover the fallback: a real event type with no kind of its own, a listed
// type in the wrong case, and an empty one.
TEST(PayloadKind, ByEventType) {
  struct Case {
    const char* type;
    const char* kind;
  } cases[] = {
      {"file_diff", "file_diff"},
      {"tool_call", "tool_output"},
      {"tool_result", "tool_output"},
      {"tool_update", "tool_output"},
      {"tool_request", "tool_output"},
      {"search_results", "search_results"},
      {"terminal_output", "terminal_output"},
      {"artifact_manifest", "artifact_manifest"},
      {"message_complete", "diagnostic_blob"},
      {"Tool_call", "diagnostic_blob"},
      {"", "diagnostic_blob"},
  };
  for (const auto& c : cases) EXPECT_EQ(payloadKindForEventType(c.type), c.kind) << c.type;
}

}  // namespace
}  // namespace velmora::runtimestate
