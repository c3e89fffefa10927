/*
 * Reduces both sides of a tool call to the same key and joins them per turn. Event text passes
 * through mcpToolResultKeyFromTurnEvent and mcpToolResultKeyFromToolInput to newMCPToolResultKey,
 * while QueueResult is given a finished key. Both entry points then take mu_, expire idle turns,
 * fetch or create the turn, append to a queue, let pairLocked move matches into a local list,
 * release mu_ and run that list. Methods ending in Locked expect the caller to hold mu_.
 */
#include "api/tools/mcp_tool_result_bridge.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

// One number form on both sides: an integral float (1.0, 1e2) is written as
// the integer it is, as the decoder of any JSON peer would read it.
void normaliseNumbers(nlohmann::json& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& child : v) normaliseNumbers(child);
    return;
  }
  if (!v.is_number_float()) return;
  const double d = v.get<double>();
  // The bound keeps the cast inside the range of int64_t, outside which it would be undefined;
  // 1e18 itself stays a float. So 100.0 becomes 100, while 1.5 fails the trunc test and is kept.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e18) {
    v = static_cast<int64_t>(d);
  }
}

}  // namespace

std::string canonicalMCPToolArguments(std::string_view raw) {
  const std::string trimmed = base::Trimmed(raw);
  // Blank and null both count as no arguments and share the empty form. An empty object does not:
  // it stays an object and makes a different key.
  if (trimmed.empty() || trimmed == "null") return {};
  auto parsed = base::ParseJSON(trimmed);  // std::map members: sorted keys
  if (!parsed) return trimmed;
  normaliseNumbers(*parsed);
  return base::DumpJSON(*parsed);
}

std::pair<MCPToolResultKey, bool> newMCPToolResultKey(std::string_view server,
                                                      std::string_view tool,
                                                      std::string_view raw_arguments) {
  MCPToolResultKey key{.server = base::Trimmed(server),
                       .tool = base::Trimmed(tool),
                       .arguments = canonicalMCPToolArguments(raw_arguments)};
  const bool valid = key.valid();
  return {std::move(key), valid};
}

std::pair<MCPToolResultKey, bool> mcpToolResultKeyFromToolInput(std::string_view raw_input) {
  auto parsed = base::ParseJSON(raw_input);
  if (!parsed || !parsed->is_object()) return {{}, false};
  // A missing or non-string member gives an empty string, so a numeric server, say, ends as an
  // invalid key instead of an exception from get.
  const auto text = [&](const char* name) -> std::string {
    auto it = parsed->find(name);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string arguments;
  if (auto it = parsed->find("arguments"); it != parsed->end()) arguments = it->dump();
  return newMCPToolResultKey(text("server"), text("tool"), arguments);
}

std::optional<MCPTurnToolEventKey> mcpToolResultKeyFromTurnEvent(std::string_view type,
                                                                 std::string_view data) {
  if (type != "tool_call" && type != "tool_update") return std::nullopt;
  auto parsed = base::ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("tool_call_id");
  if (id == parsed->end() || !id->is_string()) return std::nullopt;
  std::string call_id = base::Trimmed(id->get<std::string>());
  if (call_id.empty()) return std::nullopt;
  auto input = parsed->find("input");
  // An event without input yields nothing, so its id is not recorded and a later tool_update
  // carrying the input can still be the one that counts.
  if (input == parsed->end() || input->is_null()) return std::nullopt;
  // The input may arrive as an object or as JSON text inside a string.
  std::string raw = input->is_string() ? input->get<std::string>() : input->dump();
  auto [key, valid] = mcpToolResultKeyFromToolInput(raw);
  if (!valid) return std::nullopt;
  return MCPTurnToolEventKey{.key = std::move(key), .tool_call_id = std::move(call_id)};
}

MCPToolResultBridge::MCPToolResultBridge(log::Logger logger, Clock clock)
    : logger_(std::move(logger)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<MCPToolResultBridge> newMCPToolResultBridge(log::Logger logger) {
  return std::make_shared<MCPToolResultBridge>(std::move(logger));
}

MCPToolResultBridge::Turn& MCPToolResultBridge::turnLocked(
    const std::string& turn_id, std::chrono::steady_clock::time_point now) {
  // Creates the turn on first use. Callers expire idle turns first, so one past the limit restarts
  // empty instead of being revived by the new time.
  Turn& t = turns_[turn_id];
  t.last_activity = now;
  return t;
}

void MCPToolResultBridge::expireIdleLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = turns_.begin(); it != turns_.end();) {
    // Every idle turn goes, also one that only ever saw tool calls: a turn
    // whose agent task never says it ended must not stay for ever.
    if (now - it->second.last_activity >= kMCPToolResultIdleExpiry) {
      it = turns_.erase(it);
    } else {
      ++it;
    }
  }
}

void MCPToolResultBridge::pairLocked(const std::string& turn_id, Turn& turn,
                                     const MCPToolResultKey& key, std::vector<Action>& out) {
  auto calls = turn.calls.find(key);
  auto pending = turn.pending.find(key);
  if (calls == turn.calls.end() || pending == turn.pending.end()) return;
  // Leaves at least one of the two queues empty. With calls c1 and c2 and one write waiting, c1
  // takes it and c2 stays queued.
  while (!calls->second.empty() && !pending->second.empty()) {
    std::string call_id = std::move(calls->second.front());
    calls->second.pop_front();
    Write write = std::move(pending->second.front());
    pending->second.pop_front();
    if (!turn.emitted.insert(call_id).second) continue;
    out.push_back(
        Action{.turn_id = turn_id, .tool_call_id = std::move(call_id), .write = std::move(write)});
  }
}

// Called without mu_ held, so a slow write does not block other turns and a write may call back
// into the bridge. A failed write is logged and not retried; its call id stays in emitted.
void MCPToolResultBridge::run(std::vector<Action>& actions) {
  for (Action& a : actions) {
    if (auto st = a.write(a.tool_call_id); !st) {
      logger_.Warn("failed to publish MCP tool result into active turn",
                   {log::String("turn_id", a.turn_id), log::String("tool_call_id", a.tool_call_id),
                    log::Err(st.error())});
    }
  }
}

void MCPToolResultBridge::QueueResult(const std::string& turn_id, const MCPToolResultKey& key,
                                      Write write) {
  if (base::TrimSpace(turn_id).empty() || !key.valid() || !write) return;
  std::vector<Action> actions;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    expireIdleLocked(now);
    Turn& t = turnLocked(turn_id, now);
    t.pending[key].push_back(std::move(write));
    pairLocked(turn_id, t, key, actions);
  }
  run(actions);
}

void MCPToolResultBridge::ObserveTurnEvent(const std::string& turn_id, std::string_view type,
                                           std::string_view data) {
  if (base::TrimSpace(turn_id).empty()) return;
  // Parsed before locking; an event that gives no key neither creates a turn nor renews its
  // activity.
  auto found = mcpToolResultKeyFromTurnEvent(type, data);
  if (!found) return;
  std::vector<Action> actions;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    expireIdleLocked(now);
    Turn& t = turnLocked(turn_id, now);
    // A repeat adds nothing, yet turnLocked has already renewed last_activity, so repeated updates
    // keep the turn from expiring.
    if (t.queued_call_ids.contains(found->tool_call_id) ||
        t.emitted.contains(found->tool_call_id)) {
      return;
    }
    t.queued_call_ids.insert(found->tool_call_id);
    t.calls[found->key].push_back(found->tool_call_id);
    pairLocked(turn_id, t, found->key, actions);
  }
  run(actions);
}

void MCPToolResultBridge::ForgetTurn(const std::string& turn_id) {
  if (base::TrimSpace(turn_id).empty()) return;
  std::lock_guard lock(mu_);
  // Writes already moved into an action list still run; a later event with this turn id starts
  // with no memory of earlier call ids.
  turns_.erase(turn_id);
}

size_t MCPToolResultBridge::TurnCount() const {
  std::lock_guard lock(mu_);
  return turns_.size();
}

}  // namespace velmora::api
