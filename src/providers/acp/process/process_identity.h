// ProcessIdentity: who an agent process was started for, the identifying
// fields of its config as given (an empty session kind is "regular_chat").
//
// Thread-safety: a value; the process fixes it at construction.
#pragma once

#include <string>

namespace velmora::acp {

struct ProcessIdentity {
  std::string id;
  std::string provider_name;
  std::string chat_id;
  std::string session_kind;
  std::string agent_name;
  std::string workflow_instance_id;
  std::string workflow_id;
  // A digest of what launched the agent (its definition and settings), set
  // by the manager; a failure of this process answers only that launch.
  std::string launch_fingerprint;
};

}  // namespace velmora::acp
