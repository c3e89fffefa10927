// The pairing of the MCP endpoints' tool results with an agent turn's own
// tool calls.
//
// An agent reports a call to one of the server's MCP tools in its event
// stream ("tool_call", then "tool_update", with its own tool call id and an
// input naming server, tool and arguments), while the server's MCP endpoint
// runs that tool and knows its result but not the agent's id. The bridge
// matches the two by (server, tool, canonical arguments), first call with
// first result, and hands each tool call id exactly one result.
//
//   auto bridge = newMCPToolResultBridge(logger);
//   bridge->ObserveTurnEvent(turn_id, "tool_call", data);        // from the turn manager
//   bridge->QueueResult(turn_id, key, [&](const std::string& id) {  // from the endpoint
//     return writer.WriteDurableToolResult(id, text, "");
//   });
//   bridge->ForgetTurn(turn_id);                                    // when the agent turn ends
//
// A turn's state lives until ForgetTurn, or until it has seen no activity
// for kMCPToolResultIdleExpiry, so the calls and results of turns that never
// end through an agent task do not pile up for the life of the process.
//
// Thread-safety: thread-safe. One mutex guards every turn's state; the
// `write` functions run after it is released, in pairing order.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/log/log.h"

namespace velmora::api {

inline constexpr std::chrono::minutes kMCPToolResultIdleExpiry{10};

struct MCPToolResultKey {
  std::string server;
  std::string tool;
  std::string arguments;  // canonical form
  bool valid() const { return !server.empty() && !tool.empty(); }
  auto operator<=>(const MCPToolResultKey&) const = default;
};

// Members sorted by key, no white space, integral numbers without a
// fraction; empty for blank or "null" input; the trimmed text itself when it
// is not JSON.
std::string canonicalMCPToolArguments(std::string_view raw);

// Server and tool trimmed, arguments canonical; the bool is valid().
std::pair<MCPToolResultKey, bool> newMCPToolResultKey(std::string_view server,
                                                      std::string_view tool,
                                                      std::string_view raw_arguments);
// An MCP tool call's input {"server","tool","arguments"}.
std::pair<MCPToolResultKey, bool> mcpToolResultKeyFromToolInput(std::string_view raw_input);

struct MCPTurnToolEventKey {
  MCPToolResultKey key;
  std::string tool_call_id;  // trimmed
};
// The key and tool call id of a "tool_call" or "tool_update" event whose
// data holds a non-blank "tool_call_id" and an MCP tool input; nullopt for
// anything else.
std::optional<MCPTurnToolEventKey> mcpToolResultKeyFromTurnEvent(std::string_view type,
                                                                 std::string_view data);

class MCPToolResultBridge {
 public:
  using Write = std::function<base::Status(const std::string& tool_call_id)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit MCPToolResultBridge(log::Logger logger, Clock clock = {});

  // Offers one result; ignored for a blank turn id, an invalid key or no
  // write.
  void QueueResult(const std::string& turn_id, const MCPToolResultKey& key, Write write);
  // Offers one turn event; only the first event of each tool call id counts.
  void ObserveTurnEvent(const std::string& turn_id, std::string_view type, std::string_view data);
  // Drops everything of the turn; what still waits is dropped silently.
  void ForgetTurn(const std::string& turn_id);

  // How many turns have state (for tests and diagnostics).
  size_t TurnCount() const;

 private:
  struct Turn {
    std::map<MCPToolResultKey, std::deque<std::string>> calls;
    std::map<MCPToolResultKey, std::deque<Write>> pending;
    std::set<std::string> queued_call_ids;
    std::set<std::string> emitted;
    std::chrono::steady_clock::time_point last_activity{};
  };
  struct Action {
    std::string turn_id;
    std::string tool_call_id;
    Write write;
  };

  Turn& turnLocked(const std::string& turn_id, std::chrono::steady_clock::time_point now);
  void pairLocked(const std::string& turn_id, Turn& turn, const MCPToolResultKey& key,
                  std::vector<Action>& out);
  void expireIdleLocked(std::chrono::steady_clock::time_point now);
  void run(std::vector<Action>& actions);

  log::Logger logger_;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Turn> turns_;
};

std::shared_ptr<MCPToolResultBridge> newMCPToolResultBridge(log::Logger logger);

}  // namespace velmora::api
