// Usage accounting within turns.
//
// `UsageAccumulator` adds up the token counts of one direct-LLM turn's model
// completions and prices them when the turn ends:
//
//   UsageAccumulator acc;
//   acc.AddCompletion({.input = 1000, .output = 200});
//   FinalUsage u = acc.Finalize(model);   // cost, context used and size
//
// `AcpUsageAccumulator` remembers per chat the last context figures and
// cumulative cost an outside agent reported, so a sharp drop of the context
// can be told apart as a compaction.
//
// Thread-safety: UsageAccumulator belongs to one task; AcpUsageAccumulator
// is thread-safe (one chat's updates are expected in order from one task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::observability {

// The priced usage of one turn.
struct DetailedUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
  double cost = 0;
};

// The token counts of one model completion.
struct CompletionUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t reasoning = 0;
};

struct FinalUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t reasoning = 0;
  double cost = 0;
  int64_t context_used = 0;
  int64_t context_size = 0;
  DetailedUsage detailed;
};

class UsageAccumulator {
 public:
  // Adds to the five totals and makes this the most recent completion.
  void AddCompletion(const CompletionUsage& c);

  // Prices the totals for `model`; context used is the latest completion's
  // input plus output, context size the model's window (0 when unknown).
  // Leaves the accumulator unchanged.
  FinalUsage Finalize(std::string_view model) const;

 private:
  int64_t input_ = 0;
  int64_t output_ = 0;
  int64_t cache_read_ = 0;
  int64_t cache_write_ = 0;
  int64_t reasoning_ = 0;
  int64_t last_input_ = 0;
  int64_t last_output_ = 0;
};

// A usage figure an agent reported.
struct StreamUsageUpdate {
  int64_t context_used = 0;
  int64_t context_size = 0;
  double total_cost = 0;
  bool has_total_cost = false;
};

struct AcpUsageResult {
  int64_t previous_context_used = 0;
  int64_t context_used = 0;
  int64_t context_size = 0;
  bool has_context = false;
  double cumulative_cost = 0;
  bool has_cumulative_cost = false;
};

class AcpUsageAccumulator {
 public:
  // Chats kept before the least recently updated one is forgotten; a
  // forgotten chat starts again from zero, which can only miss one
  // compaction notice, never invent one.
  static constexpr size_t kDefaultMaxChats = 4096;

  explicit AcpUsageAccumulator(size_t max_chats = kDefaultMaxChats);

  // Records the update as the chat's latest figures and returns them with
  // the context used before it; the cumulative cost is kept when the update
  // carries none.
  AcpUsageResult UpdateUsage(std::string_view chat_id, const StreamUsageUpdate& update);

  // Number of chats currently remembered.
  size_t Size() const;

 private:
  struct ProcessState {
    int64_t latest_context_used = 0;
    int64_t latest_context_size = 0;
    bool has_context = false;
    double latest_cumulative_cost = 0;
    bool has_cumulative_cost = false;
    std::list<std::string>::iterator lru;
  };

  const size_t max_chats_;
  mutable std::mutex mu_;
  std::list<std::string> lru_;  // most recently updated first
  std::unordered_map<std::string, ProcessState> states_;
};

}  // namespace velmora::observability
