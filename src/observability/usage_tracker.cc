/*
 * Turns finished turns and context compactions into usage rows, and repository summaries into
 * response totals. Writes fill in the id, the time and the defaults for empty fields before one
 * Insert, whose status goes straight back to the caller. Reads fetch a summary from the store,
 * convert it with FromSummary and put the name of the operation in front of an error. A chat read
 * needs a second query for the latest context state, which session and workspace reads leave out.
 */
#include "observability/usage_tracker.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::observability {
namespace {

// Forwards each call with its arguments and result unchanged, so errors reach the tracker in the
// repository's own wording. It shares ownership of the repository, which therefore lives at least
// as long as this store.
class RepositoryUsageStore final : public UsageStore {
 public:
  explicit RepositoryUsageStore(std::shared_ptr<persistence::UsageLogRepository> repo)
      : repo_(std::move(repo)) {}
  base::Status Insert(const base::Context& ctx, const persistence::UsageLog& row) override {
    return repo_->Insert(ctx, row);
  }
  base::Result<std::optional<persistence::ContextState>> LatestContextState(
      const base::Context& ctx, std::string_view chat_id) override {
    return repo_->LatestContextState(ctx, chat_id);
  }
  base::Result<std::vector<persistence::UsageLog>> TimelineByChat(
      const base::Context& ctx, std::string_view chat_id) override {
    return repo_->TimelineByChat(ctx, chat_id);
  }
  base::Result<persistence::UsageSummary> UsageSummaryByChat(const base::Context& ctx,
                                                             std::string_view id) override {
    return repo_->UsageSummaryByChat(ctx, id);
  }
  base::Result<persistence::UsageSummary> UsageSummaryBySession(const base::Context& ctx,
                                                                std::string_view id) override {
    return repo_->UsageSummaryBySession(ctx, id);
  }
  base::Result<persistence::UsageSummary> UsageSummaryByWorkspace(const base::Context& ctx,
                                                                  std::string_view id) override {
    return repo_->UsageSummaryByWorkspace(ctx, id);
  }

 private:
  std::shared_ptr<persistence::UsageLogRepository> repo_;
};

// Replaces an empty value only; a value of blanks counts as given and is kept. The result is a
// fresh string, so neither view has to outlive the call.
std::string Or(std::string_view v, std::string_view fallback) {
  return std::string(v.empty() ? fallback : v);
}

// Rows written within the same second can get equal text, so created_at alone does not order them.
std::string NowText() { return base::FormatTimeText(std::chrono::system_clock::now()); }

// Leaves context_used and context_size unset, since a summary carries neither; GetChatUsage adds
// them afterwards.
EnhancedUsageResponse FromSummary(const persistence::UsageSummary& s) {
  EnhancedUsageResponse r;
  r.total_input = s.total_input;
  r.total_output = s.total_output;
  r.total_cache_read = s.total_cache_read;
  r.total_cache_write = s.total_cache_write;
  r.total_reasoning = s.total_reasoning;
  // Cache and reasoning tokens count towards the total as well: 200 input, 100 output and 2 cache
  // read with no others give 302.
  r.total_tokens =
      s.total_input + s.total_output + s.total_cache_read + s.total_cache_write + s.total_reasoning;
  r.total_cost = s.total_cost;
  r.partial_turn_count = s.partial_turn_count;
  r.has_partial_tokens = s.partial_turn_count > 0;
  return r;
}

}  // namespace

std::shared_ptr<UsageStore> NewRepositoryUsageStore(
    std::shared_ptr<persistence::UsageLogRepository> repo) {
  return std::make_shared<RepositoryUsageStore>(std::move(repo));
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
void to_json(nlohmann::ordered_json& j, const EnhancedUsageResponse& r) {
  j = nlohmann::ordered_json::object();
  j["total_input"] = r.total_input;
  j["total_output"] = r.total_output;
  j["total_cache_read"] = r.total_cache_read;
  j["total_cache_write"] = r.total_cache_write;
  j["total_reasoning"] = r.total_reasoning;
  j["total_tokens"] = r.total_tokens;
  j["total_cost"] = r.total_cost;
  j["has_partial_tokens"] = r.has_partial_tokens;
  j["partial_turn_count"] = r.partial_turn_count;
  // Tests whether a value is present, not whether it is nonzero: a context of 0 is written, while
  // an unset one drops the key instead of writing null.
  if (r.context_used) j["context_used"] = *r.context_used;
  if (r.context_size) j["context_size"] = *r.context_size;
}

// The checks run from the most explicit hint to the weakest and the first match wins. An entry
// with provider type "acp" and catalog "local" is therefore "acp_provider".
std::string ClassifyUsageSource(const TurnEntry& entry) {
  const std::string source = base::Trimmed(entry.usage_source);
  // Blanks around the source are ignored but case is not. An unknown name such as "other" is no
  // error; it falls through to the checks below.
  if (source == "acp_provider" || source == "byok_provider" || source == "local_custom_provider" ||
      source == "velmora_provided_reserved") {
    return source;
  }
  // Compared without lowering the case, unlike the catalog and the provider names below, so "ACP"
  // does not match here.
  if (base::TrimSpace(entry.provider_type) == "acp") return "acp_provider";
  const std::string catalog = base::ToLowerASCII(base::TrimSpace(entry.catalog_source));
  if (catalog == "local_custom_provider" || catalog == "custom" || catalog == "local_custom" ||
      catalog == "local") {
    return "local_custom_provider";
  }
  // The hyphen is part of the prefix: "LOCAL-ollama" matches after lowering, while "locally" does
  // not.
  if (base::ToLowerASCII(base::TrimSpace(entry.selected_provider_id)).starts_with("local-") ||
      base::ToLowerASCII(base::TrimSpace(entry.provider_name)).starts_with("local-")) {
    return "local_custom_provider";
  }
  return "byok_provider";
}

UsageTracker::UsageTracker(std::shared_ptr<UsageStore> store) : store_(std::move(store)) {}

base::Status UsageTracker::RecordTurn(const base::Context& ctx, const TurnEntry& e) {
  persistence::UsageLog row;
  row.usage_source = ClassifyUsageSource(e);
  row.id = "ul_" + base::NewULID();
  row.chat_id = e.chat_id;
  row.session_id = e.session_id;
  // An empty id leaves the optional unset. The column refers to a stored message, and an empty
  // string would be taken as the id of one.
  if (!e.message_id.empty()) row.message_id = e.message_id;
  row.event_type = "turn_complete";
  row.token_input = e.token_input;
  row.token_output = e.token_output;
  row.token_cache_read = e.token_cache_read;
  row.token_cache_write = e.token_cache_write;
  row.token_reasoning = e.token_reasoning;
  row.cost = e.cost;
  row.context_used = e.context_used;
  row.context_size = e.context_size;
  // An entry that does not state its mode counts as exact. A partial mode such as "estimated" must
  // be set by the caller, because it changes how the summaries treat the tokens.
  row.token_usage_mode = Or(e.token_usage_mode, "exact");
  row.provider_type = e.provider_type;
  row.provider_name = e.provider_name;
  row.provider_model = e.provider_model;
  row.selected_provider_id = e.selected_provider_id;
  row.catalog_source = e.catalog_source;
  row.process_id = e.process_id;
  // Empty metadata becomes an empty JSON object, so the stored text still parses as JSON.
  row.metadata = Or(e.metadata, "{}");
  row.created_at = NowText();
  row.account_id = e.account_id;
  row.user_id = e.user_id;
  row.server_installation_id = e.server_installation_id;
  row.workspace_id = e.workspace_id;
  row.turn_id = e.turn_id;
  row.run_id = e.run_id;
  row.auth_mode = e.auth_mode;
  row.runtime_kind = e.runtime_kind;
  row.server_kind = e.server_kind;
  row.environment_kind = e.environment_kind;
  row.metric_key = Or(e.metric_key, "turn.provider_usage");
  // Zero means "not given" and is stored as 1; other values, negative ones included, pass through
  // unchanged.
  row.quantity = e.quantity == 0 ? 1 : e.quantity;
  row.tool_call_count = e.tool_call_count;
  row.privacy_class = Or(e.privacy_class, "trace_safe");
  row.cumulative_input = e.cumulative_input;
  row.cumulative_output = e.cumulative_output;
  row.cumulative_cache_read = e.cumulative_cache_read;
  row.cumulative_cache_write = e.cumulative_cache_write;
  row.cumulative_reasoning = e.cumulative_reasoning;
  return store_->Insert(ctx, row);
}

// Fields not set here keep the defaults of UsageLog; neither ClassifyUsageSource nor the turn
// defaults are applied. The context numbers are what the row contributes: after a compaction to 40
// of 200, GetChatUsage can report 40 and 200 without any turn having supplied them.
base::Status UsageTracker::RecordCompaction(const base::Context& ctx, std::string_view chat_id,
                                            std::string_view session_id, int64_t context_used,
                                            int64_t context_size, std::string_view provider_type,
                                            std::string_view provider_name,
                                            std::string_view provider_model,
                                            std::string_view process_id,
                                            std::string_view metadata) {
  persistence::UsageLog row;
  row.id = "ul_" + base::NewULID();
  row.chat_id = chat_id;
  row.session_id = session_id;
  row.event_type = "compaction";
  row.context_used = context_used;
  row.context_size = context_size;
  row.provider_type = provider_type;
  row.provider_name = provider_name;
  row.provider_model = provider_model;
  row.process_id = process_id;
  row.metadata = Or(metadata, "{}");
  row.created_at = NowText();
  return store_->Insert(ctx, row);
}

// Both queries must succeed. A failure of the second one discards the totals already read, and its
// different prefix tells which of the two failed.
base::Result<EnhancedUsageResponse> UsageTracker::GetChatUsage(const base::Context& ctx,
                                                               std::string_view chat_id) {
  auto sum = store_->UsageSummaryByChat(ctx, chat_id);
  if (!sum) return base::Fail(base::Wrap(sum.error(), "usage tracker chat usage"));
  EnhancedUsageResponse r = FromSummary(*sum);
  auto state = store_->LatestContextState(ctx, chat_id);
  if (!state) return base::Fail(base::Wrap(state.error(), "usage tracker chat context"));
  // The Result was checked above, so this tests the optional inside it. A chat with no context
  // state is a success with both fields left unset.
  if (*state) {
    r.context_used = (*state)->used;
    r.context_size = (*state)->size;
  }
  return r;
}

// An unset context here is deliberate in the response: a session can span several chats, each with
// its own context.
base::Result<EnhancedUsageResponse> UsageTracker::GetSessionUsage(const base::Context& ctx,
                                                                  std::string_view session_id) {
  auto sum = store_->UsageSummaryBySession(ctx, session_id);
  if (!sum) return base::Fail(base::Wrap(sum.error(), "usage tracker session usage"));
  return FromSummary(*sum);
}

// Sums over the sessions of the workspace in the store; nothing is added up here, so the numbers
// are as the store gives them.
base::Result<EnhancedUsageResponse> UsageTracker::GetWorkspaceUsage(const base::Context& ctx,
                                                                    std::string_view workspace_id) {
  auto sum = store_->UsageSummaryByWorkspace(ctx, workspace_id);
  if (!sum) return base::Fail(base::Wrap(sum.error(), "usage tracker workspace usage"));
  return FromSummary(*sum);
}

}  // namespace velmora::observability
