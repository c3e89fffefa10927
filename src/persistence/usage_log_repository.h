// The token usage ledger's records and the port over it: one row per
// finished turn or context compaction of a chat, with token counts, cost,
// context window state, the provider and the account, user, workspace and
// runtime the usage belongs to; and the sums and time line read from it.
//
//   VM_RETURN_IF_ERROR(usage.Insert(ctx, row));  // the caller makes id and time
//   VM_ASSIGN_OR_RETURN(UsageSummary sum, usage.UsageSummaryByChat(ctx, chat_id));
//
// Thread-safety: the records are plain values; an implementation of the port
// is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

// One usage_log row. `token_usage_mode` other than "exact" marks partial
// token counts; the cumulative fields are an agent's raw session totals.
struct UsageLog {
  std::string id;
  std::string chat_id;
  std::string session_id;
  std::optional<std::string> message_id;
  std::string event_type;
  int64_t token_input = 0;
  int64_t token_output = 0;
  int64_t token_cache_read = 0;
  int64_t token_cache_write = 0;
  int64_t token_reasoning = 0;
  double cost = 0;
  int64_t context_used = 0;
  int64_t context_size = 0;
  std::string token_usage_mode;
  std::string provider_type;
  std::string provider_name;
  std::string provider_model;
  std::string process_id;
  std::string metadata;
  std::string created_at;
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
  std::string selected_provider_id;
  std::string catalog_source;
  int64_t cumulative_input = 0;
  int64_t cumulative_output = 0;
  int64_t cumulative_cache_read = 0;
  int64_t cumulative_cache_write = 0;
  int64_t cumulative_reasoning = 0;
};

// Token totals over exact rows only; cost over every row; the number of
// rows with partial counts.
struct UsageSummary {
  int64_t total_input = 0;
  int64_t total_output = 0;
  int64_t total_cache_read = 0;
  int64_t total_cache_write = 0;
  int64_t total_reasoning = 0;
  double total_cost = 0;
  int64_t partial_turn_count = 0;
};

// The context window tokens in use and the window's size.
struct ContextState {
  int64_t used = 0;
  int64_t size = 0;
};

class UsageLogRepository {
 public:
  virtual ~UsageLogRepository() = default;

  // Writes the row as given (an empty mode as "exact"); a broken foreign key
  // or NOT NULL rule fails with the database's text behind
  // "usage_log.Insert(<id>): ".
  virtual base::Status Insert(const base::Context& ctx, const UsageLog& row) = 0;
  // Sums of the "turn_complete" rows of a chat, a session, or the sessions of
  // a workspace (soft-deleted ones included); zeros when there are none.
  virtual base::Result<UsageSummary> UsageSummaryByChat(const base::Context& ctx,
                                                        std::string_view chat_id) = 0;
  virtual base::Result<UsageSummary> UsageSummaryBySession(const base::Context& ctx,
                                                           std::string_view session_id) = 0;
  virtual base::Result<UsageSummary> UsageSummaryByWorkspace(const base::Context& ctx,
                                                             std::string_view workspace_id) = 0;
  // The newest row of the chat with a context size above 0, any event type;
  // among rows written in the same second the one written last. None when
  // there is no such row.
  virtual base::Result<std::optional<ContextState>> LatestContextState(
      const base::Context& ctx, std::string_view chat_id) = 0;
  // Every row of the chat, oldest first (in write order within a second),
  // with the twenty time-line fields
  // filled (identity, cumulative and metering fields left empty).
  virtual base::Result<std::vector<UsageLog>> TimelineByChat(const base::Context& ctx,
                                                             std::string_view chat_id) = 0;
};

}  // namespace velmora::persistence
