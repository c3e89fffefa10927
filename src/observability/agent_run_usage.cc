/*
 * Turns runtime events into usage increments for the run they belong to and hands them to a
 * summary port. Both ApplyEvent overloads wrap their record in a common view and pass it to
 * applyEvent, which works out a delta from the event type, checks the identifying fields and sends
 * one mutation. Events that carry no usage end in success without touching the port. The port made
 * here forwards to a repository, and the aggregator itself keeps no running totals.
 */
#include "observability/agent_run_usage.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::observability {
namespace {

class RepositoryPort final : public UsageSummaryPort {
 public:
  explicit RepositoryPort(std::shared_ptr<persistence::AgentRunRepository> repo)
      : repo_(std::move(repo)) {}
  base::Status AddUsageDelta(const base::Context& ctx,
                             const persistence::UsageSummaryMutation& m) override {
    // A null repository is accepted at construction and reported on each call instead, with the
    // same error applyEvent gives for a missing port.
    if (!repo_) return base::Fail(ErrAgentRunUsagePortUnavailable);
    // A value returned on success is dropped, since the port promises only a status; an error is
    // passed on unchanged.
    auto got = repo_->AddUsageDelta(ctx, m);
    if (!got) return base::Fail(got.error());
    return base::Ok();
  }

 private:
  std::shared_ptr<persistence::AgentRunRepository> repo_;
};

// What one event adds, not a running total. The cost is in millionths of the unit used by the
// payload's "cost".
struct Delta {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cached_input = 0;
  int64_t reasoning = 0;
  int64_t tool_calls = 0;
  int64_t cost_micros = 0;
};

// An integer member: absent is 0; anything but an integer is invalid.
std::optional<int64_t> IntMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // The empty optional means invalid, which callers must keep apart from 0. A number written as
  // 3.0 is a float in the parsed JSON and is refused too.
  if (!it->is_number_integer()) return std::nullopt;
  // The sign is left to the caller. An unsigned value above the int64_t range wraps to a negative
  // one, so the caller's test for negatives refuses that as well.
  return it->get<int64_t>();
}

// Has three outcomes: an error for a malformed payload, an empty optional when there is nothing to
// record, and otherwise the delta.
base::Result<std::optional<Delta>> MessageCompleteDelta(const std::string& payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed) {
    return base::Fail(
        base::Errorf("decode message_complete payload: {}", parsed.error().message()));
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return base::Fail(ErrAgentRunUsageInvalidEvent);
  auto tools = IntMember(doc, "tool_call_count");
  if (!tools || *tools < 0) return base::Fail(ErrAgentRunUsageInvalidEvent);
  auto du = doc.find("detailed_usage");
  if (du == doc.end() || du->is_null()) {
    // Without detailed usage, a tool count alone is still worth recording; a count of zero would
    // only produce an empty mutation.
    if (*tools == 0) return std::optional<Delta>();
    Delta d;
    d.tool_calls = *tools;
    return std::optional<Delta>(d);
  }
  if (!du->is_object()) return base::Fail(ErrAgentRunUsageInvalidEvent);
  auto in = IntMember(*du, "input_tokens");
  auto out = IntMember(*du, "output_tokens");
  auto cr = IntMember(*du, "cache_read_tokens");
  auto cw = IntMember(*du, "cache_write_tokens");
  auto rs = IntMember(*du, "reasoning_tokens");
  // One bad member rejects the whole event, so a partly decoded delta is never recorded.
  if (!in || !out || !cr || !cw || !rs) return base::Fail(ErrAgentRunUsageInvalidEvent);
  double cost = 0;
  if (auto c = du->find("cost"); c != du->end() && !c->is_null()) {
    if (!c->is_number()) return base::Fail(ErrAgentRunUsageInvalidEvent);
    cost = c->get<double>();
  }
  // Written as !(cost >= 0) so that NaN, for which comparisons are false, is refused along with
  // negative values.
  if (*in < 0 || *out < 0 || *cr < 0 || *cw < 0 || *rs < 0 || !(cost >= 0) ||
      !std::isfinite(cost)) {
    return base::Fail(ErrAgentRunUsageInvalidEvent);
  }
  Delta d;
  d.input = *in;
  d.output = *out;
  // Cache reads and writes share one counter: 300 read and 200 written give 500. The input count
  // stays as reported.
  d.cached_input = *cr + *cw;
  d.reasoning = *rs;
  d.tool_calls = *tools;
  // std::round rounds halves away from zero.
  d.cost_micros = static_cast<int64_t>(std::round(cost * 1000000));
  return std::optional<Delta>(d);
}

bool Canonical(std::string_view s) { return !s.empty() && base::TrimSpace(s) == s; }

// What the aggregator reads of an event, whichever record carries it.
struct EventView {
  // The members are references, so the strings must outlive the view. Both callers build it as a
  // temporary that lasts for the applyEvent call.
  const std::string& id;
  const std::string& account_id;
  const std::string& workspace_id;
  const std::string& run_id;
  const std::string& event_type;
  const std::string& payload;
  const std::string& created_at;
};

base::Status applyEvent(const base::Context& ctx, UsageSummaryPort* port, const EventView& ev) {
  const std::string& run_id = ev.run_id;
  // Events outside a run are skipped before the payload is parsed, so even a malformed payload
  // succeeds here.
  if (base::TrimSpace(run_id).empty()) return base::Ok();
  std::optional<Delta> delta;
  if (ev.event_type == "tool_call") {
    delta = Delta{.tool_calls = 1};
  } else if (ev.event_type == "message_complete") {
    VM_ASSIGN_OR_RETURN(delta, MessageCompleteDelta(ev.payload));
  }
  if (!delta) return base::Ok();
  // Tested only once there is something to record, so an aggregator without a port still accepts
  // events that carry no usage.
  if (port == nullptr) return base::Fail(ErrAgentRunUsagePortUnavailable);
  // Padded values are refused rather than trimmed, because they are copied into the mutation as
  // they stand. A run id of " r1 " gets past the blank test above but fails here.
  if (!Canonical(ev.id) || !Canonical(ev.account_id) || !Canonical(ev.workspace_id) ||
      !Canonical(run_id) || !Canonical(ev.created_at)) {
    return base::Fail(ErrAgentRunUsageInvalidEvent);
  }
  persistence::UsageSummaryMutation m;
  m.event_id = ev.id;
  // Derived from the run id alone, so the events of one run name the same summary: "r1" gives
  // "agent_run_usage_r1".
  m.id = "agent_run_usage_" + run_id;
  m.account_id = ev.account_id;
  m.workspace_id = ev.workspace_id;
  m.run_id = run_id;
  m.input_tokens = delta->input;
  m.output_tokens = delta->output;
  m.cached_input_tokens = delta->cached_input;
  m.reasoning_tokens = delta->reasoning;
  m.tool_call_count = delta->tool_calls;
  m.estimated_cost_micros = delta->cost_micros;
  // Uses the event's own time rather than the clock, so applying the same event again builds the
  // same mutation.
  m.updated_at = ev.created_at;
  return port->AddUsageDelta(ctx, m);
}

}  // namespace

std::shared_ptr<UsageSummaryPort> NewRepositoryUsageSummaryPort(
    std::shared_ptr<persistence::AgentRunRepository> repo) {
  return std::make_shared<RepositoryPort>(std::move(repo));
}

Aggregator::Aggregator(Ports ports) : ports_(std::move(ports)) {}

base::Status Aggregator::ApplyEvent(const base::Context& ctx, const storage::RuntimeEvent& ev) {
  // The view needs a string to refer to, so the optional is copied into a local that outlives the
  // call. An absent run id becomes empty, which applyEvent skips.
  const std::string run_id = ev.run_id.value_or("");
  return applyEvent(ctx, ports_.usage_summaries.get(),
                    EventView{ev.id, ev.account_id, ev.workspace_id, run_id, ev.event_type,
                              ev.payload, ev.created_at});
}

base::Status Aggregator::ApplyEvent(const base::Context& ctx,
                                    const runtimeevents::DurableEvent& ev) {
  return applyEvent(ctx, ports_.usage_summaries.get(),
                    EventView{ev.id, ev.account_id, ev.workspace_id, ev.run_id, ev.event_type,
                              ev.payload, ev.created_at});
}

}  // namespace velmora::observability
