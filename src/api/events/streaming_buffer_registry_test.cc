/*
 * Registers queues in a new registry, moves their counters through the returned pointer and
 * compares the snapshot rows and their JSON text, then checks how settings turn into queue sizes.
 */
#include "api/events/streaming_buffer_registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::api {
namespace {

TEST(StreamingBuffers, FirstRegistrationWins) {
  auto b = NewStreamingBuffers();
  EXPECT_TRUE(b->Snapshot().empty());
  EXPECT_EQ(base::DumpJSON(StreamingBuffersSnapshotJSON(b->Snapshot())), R"({"buffers":[]})");
  auto first = b->RegisterStats("turn_inbox", "runner_to_engine", 10, "kill_turn");
  auto again = b->RegisterStats("turn_inbox", "runner_to_engine", 99, "ring_evict");
  EXPECT_EQ(first, again);
  // The same name under another segment is a queue of its own, hence two rows in the snapshot.
  b->Register("turn_inbox", "other_segment", 5, "ring_evict");
  // The counters are changed with no call to the registry; Snapshot reads them from the same
  // shared object.
  first->current_depth.store(3);
  first->overflow_count.fetch_add(1);
  auto snap = b->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0],
            (StreamingBufferSnapshot{"turn_inbox", "runner_to_engine", 10, 3, 1, "kill_turn"}));
  EXPECT_EQ(snap[1].segment, "other_segment");
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(snap[0])),
            R"({"name":"turn_inbox","segment":"runner_to_engine","configured_cap":10,)"
            R"("current_depth":3,"overflow_count":1,"policy":"kill_turn"})");
}

TEST(StreamingBuffers, ResolveSizes) {
  EXPECT_EQ(resolveStreamingConfig(nullptr), StreamingSizes{});
  config::StreamingConfig c;
  // The 0 and the -3 must both end as 100000, which is why the expected value below changes only
  // jsonrpc_error.
  c.turn_subscriber_buffer = 0;
  c.jsonrpc_error_buffer = 50;
  c.turn_inbox_buffer_size = -3;
  StreamingSizes want;
  want.jsonrpc_error = 50;
  EXPECT_EQ(resolveStreamingConfig(&c), want);
}

}  // namespace
}  // namespace velmora::api
