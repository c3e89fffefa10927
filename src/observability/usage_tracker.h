// The token usage ledger of chats: one row per finished turn or reported
// context compaction, and the totals of a chat, a session or a workspace.
//
//   UsageTracker tracker(NewRepositoryUsageStore(repo));
//   VM_RETURN_IF_ERROR(tracker.RecordTurn(ctx, entry));
//   VM_ASSIGN_OR_RETURN(EnhancedUsageResponse r, tracker.GetChatUsage(ctx, chat_id));
//
// The tracker owns no table: it writes and reads through the `UsageStore`
// port. Costs arrive already priced in the entry.
// Thread-safety: thread-safe; it keeps no state besides the port.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/usage_log_repository.h"

namespace velmora::observability {

// Where the tracker keeps its rows; implemented over the usage log
// repository.
class UsageStore {
 public:
  virtual ~UsageStore() = default;
  virtual base::Status Insert(const base::Context& ctx, const persistence::UsageLog& row) = 0;
  virtual base::Result<std::optional<persistence::ContextState>> LatestContextState(
      const base::Context& ctx, std::string_view chat_id) = 0;
  virtual base::Result<std::vector<persistence::UsageLog>> TimelineByChat(
      const base::Context& ctx, std::string_view chat_id) = 0;
  virtual base::Result<persistence::UsageSummary> UsageSummaryByChat(const base::Context& ctx,
                                                                     std::string_view chat_id) = 0;
  virtual base::Result<persistence::UsageSummary> UsageSummaryBySession(
      const base::Context& ctx, std::string_view session_id) = 0;
  virtual base::Result<persistence::UsageSummary> UsageSummaryByWorkspace(
      const base::Context& ctx, std::string_view workspace_id) = 0;
};

// The port over a repository the caller keeps alive (shared ownership).
std::shared_ptr<UsageStore> NewRepositoryUsageStore(
    std::shared_ptr<persistence::UsageLogRepository> repo);

// The usage of one finished turn as the turn pipeline hands it over.
struct TurnEntry {
  std::string chat_id;
  std::string session_id;
  std::string message_id;  // empty: no stored message
  int64_t token_input = 0;
  int64_t token_output = 0;
  int64_t token_cache_read = 0;
  int64_t token_cache_write = 0;
  int64_t token_reasoning = 0;
  double cost = 0;
  int64_t context_used = 0;
  int64_t context_size = 0;
  std::string token_usage_mode;  // "exact", or partial counts
  std::string provider_type;
  std::string provider_name;
  std::string provider_model;
  std::string selected_provider_id;
  std::string catalog_source;
  std::string process_id;
  std::string metadata;
  std::string account_id;
  std::string user_id;
  std::string server_installation_id;
  std::string workspace_id;
  std::string turn_id;
  std::optional<std::string> run_id;
  std::string auth_mode;
  std::string usage_source;
  std::string runtime_kind;
  std::string server_kind;
  std::string environment_kind;
  std::string metric_key;
  int64_t quantity = 0;
  int64_t tool_call_count = 0;
  std::string privacy_class;
  int64_t cumulative_input = 0;
  int64_t cumulative_output = 0;
  int64_t cumulative_cache_read = 0;
  int64_t cumulative_cache_write = 0;
  int64_t cumulative_reasoning = 0;
};

// Totals served by the usage endpoints; the context fields only for chats.
struct EnhancedUsageResponse {
  int64_t total_input = 0;
  int64_t total_output = 0;
  int64_t total_cache_read = 0;
  int64_t total_cache_write = 0;
  int64_t total_reasoning = 0;
  int64_t total_tokens = 0;
  double total_cost = 0;
  bool has_partial_tokens = false;
  int64_t partial_turn_count = 0;
  std::optional<int64_t> context_used;
  std::optional<int64_t> context_size;
};

void to_json(nlohmann::ordered_json& j, const EnhancedUsageResponse& r);

// "acp_provider", "local_custom_provider" or "byok_provider", unless the
// entry already names one of the known sources (kept, trimmed).
std::string ClassifyUsageSource(const TurnEntry& entry);

class UsageTracker {
 public:
  explicit UsageTracker(std::shared_ptr<UsageStore> store);

  // Stores one "turn_complete" row with a fresh "ul_" id and the current
  // time in whole seconds; returns the store's error as it is.
  base::Status RecordTurn(const base::Context& ctx, const TurnEntry& entry);

  // Stores one "compaction" row; token counts, cost and identity stay empty.
  base::Status RecordCompaction(const base::Context& ctx, std::string_view chat_id,
                                std::string_view session_id, int64_t context_used,
                                int64_t context_size, std::string_view provider_type,
                                std::string_view provider_name, std::string_view provider_model,
                                std::string_view process_id, std::string_view metadata);

  base::Result<EnhancedUsageResponse> GetChatUsage(const base::Context& ctx,
                                                   std::string_view chat_id);
  base::Result<EnhancedUsageResponse> GetSessionUsage(const base::Context& ctx,
                                                      std::string_view session_id);
  base::Result<EnhancedUsageResponse> GetWorkspaceUsage(const base::Context& ctx,
                                                        std::string_view workspace_id);

 private:
  std::shared_ptr<UsageStore> store_;
};

}  // namespace velmora::observability
