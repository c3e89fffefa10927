// ProcessMarks: what the manager and the prompt envelope note on one agent
// process between turns: whether the conversation has context, whether the
// product's tool server is mounted, whether the first turn's instruction
// went out, the workflow runtime strategy and whether its bootstrap was
// sent, how the session was opened, and when the process was last active.
//
//   if (!p->Marks().FirstTurnInstructionInjected()) { ...;
//   p->Marks().SetFirstTurnInstructionInjected(true); }
//   p->Marks().SetStartupDecision("load_session", "stored session", true, "");
//
// The process itself only touches the activity time (at the start and end
// of each prompt); the other marks mean nothing to it.
//
// Thread-safety: thread-safe. One lock guards every mark; it is a leaf.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace velmora::acp {

// How the session was opened ("load_session" or "new_session_with_handover").
struct StartupDecision {
  std::string strategy;
  std::string reason;
  bool load_attempted = false;
  std::string load_failure_reason;
};

class ProcessMarks {
 public:
  explicit ProcessMarks(std::chrono::system_clock::time_point started_at)
      : last_activity_at_(started_at) {}

  bool HasConversationContext() const;
  void SetHasConversationContext(bool v);
  bool VelmoraToolsMCPMounted() const;
  void SetVelmoraToolsMCPMounted(bool v);
  bool FirstTurnInstructionInjected() const;
  void SetFirstTurnInstructionInjected(bool v);
  std::string WorkflowRuntimeStrategy() const;
  void SetWorkflowRuntimeStrategy(std::string strategy);
  bool WorkflowBootstrapSent() const;
  void MarkWorkflowBootstrapSent();
  StartupDecision GetStartupDecision() const;
  void SetStartupDecision(std::string strategy, std::string reason, bool load_attempted,
                          std::string load_failure_reason);
  std::chrono::system_clock::time_point LastActivityAt() const;
  void UpdateActivity();

 private:
  mutable std::mutex mu_;
  bool has_conversation_context_ = false;
  bool velmora_tools_mcp_mounted_ = false;
  bool first_turn_instruction_injected_ = false;
  std::string workflow_runtime_strategy_;
  bool workflow_bootstrap_sent_ = false;
  StartupDecision startup_decision_;
  std::chrono::system_clock::time_point last_activity_at_;
};

}  // namespace velmora::acp
