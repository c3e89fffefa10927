// The thread-tree records of the store: a chat's direct sub-threads, the
// whole tree of a root chat and the root threads of a workspace.
//
//   VM_ASSIGN_OR_RETURN(ThreadTreeResponse tree, store.GetThreadTree(ctx, chat_id));
//   nlohmann::ordered_json j = tree;   // {"root_chat_id":...,"root":{...},"children":[...]}
//
// Lists held in std::optional are "absent" (null in JSON) when unset, which
// differs from an empty list.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "api/store/time.h"

namespace velmora::api {

struct ThreadRootSummary {
  std::string root_chat_id;
  ChatSummary chat;
  std::optional<std::string> active_turn_status;  // omitted when empty
  std::string attention_state;                    // "active", "needs_permission" or "idle"
  int64_t child_count = 0;
  Time created_at;
  Time updated_at;
};

struct SubthreadSummary {
  std::string relationship_id;
  std::string root_chat_id;
  std::string parent_chat_id;
  std::string child_chat_id;
  std::string relation_kind;
  ChatSummary chat;
  std::optional<std::string> workflow_instance_id;  // omitted when empty
  std::optional<std::string> agent_name;            // omitted when empty
  std::optional<std::string> source_artifact_id;    // omitted when empty
  std::optional<std::string> active_turn_status;    // omitted when empty
  std::optional<std::string> run_status;            // never set by the SQLite store
  std::string attention_state;
  Time created_at;                         // the relationship's
  std::vector<SubthreadSummary> children;  // nested sub-threads (tree only); omitted when empty
};

struct SubthreadsResponse {
  std::string parent_chat_id;
  std::optional<std::vector<SubthreadSummary>> children;  // null when there are none
};

struct ThreadTreeResponse {
  std::string root_chat_id;
  ThreadRootSummary root;
  std::optional<std::vector<SubthreadSummary>> children;  // null when there are none
};

struct RootThreadsResponse {
  std::string workspace_id;
  std::optional<std::vector<ThreadRootSummary>> roots;  // null when none matched
};

// "active" for "running", "needs_permission" for "waiting_for_permission",
// "idle" for anything else or no status.
std::string AttentionStateForTurnStatus(const std::optional<std::string>& status);

void to_json(nlohmann::ordered_json& j, const ThreadRootSummary& v);
void to_json(nlohmann::ordered_json& j, const SubthreadSummary& v);
void to_json(nlohmann::ordered_json& j, const SubthreadsResponse& v);
void to_json(nlohmann::ordered_json& j, const ThreadTreeResponse& v);
void to_json(nlohmann::ordered_json& j, const RootThreadsResponse& v);

}  // namespace velmora::api
