/*
 * Keeps a set of independent notes on one agent process, each read or written under the same
 * mutex. No mark changes another, and getters return copies, so a result stays valid after the
 * lock is released. A getter followed by a setter takes the lock twice, so the pair is not one
 * atomic step.
 */
#include "providers/acp/process/process_marks.h"

namespace velmora::acp {

bool ProcessMarks::HasConversationContext() const {
  std::lock_guard l(mu_);
  return has_conversation_context_;
}

void ProcessMarks::SetHasConversationContext(bool v) {
  std::lock_guard l(mu_);
  has_conversation_context_ = v;
}

bool ProcessMarks::VelmoraToolsMCPMounted() const {
  std::lock_guard l(mu_);
  return velmora_tools_mcp_mounted_;
}

void ProcessMarks::SetVelmoraToolsMCPMounted(bool v) {
  std::lock_guard l(mu_);
  velmora_tools_mcp_mounted_ = v;
}

bool ProcessMarks::FirstTurnInstructionInjected() const {
  std::lock_guard l(mu_);
  return first_turn_instruction_injected_;
}

void ProcessMarks::SetFirstTurnInstructionInjected(bool v) {
  std::lock_guard l(mu_);
  first_turn_instruction_injected_ = v;
}

std::string ProcessMarks::WorkflowRuntimeStrategy() const {
  std::lock_guard l(mu_);
  return workflow_runtime_strategy_;
}

void ProcessMarks::SetWorkflowRuntimeStrategy(std::string strategy) {
  std::lock_guard l(mu_);
  workflow_runtime_strategy_ = std::move(strategy);
}

bool ProcessMarks::WorkflowBootstrapSent() const {
  std::lock_guard l(mu_);
  return workflow_bootstrap_sent_;
}

// Takes no value because the mark only goes from false to true; nothing here resets it.
void ProcessMarks::MarkWorkflowBootstrapSent() {
  std::lock_guard l(mu_);
  workflow_bootstrap_sent_ = true;
}

StartupDecision ProcessMarks::GetStartupDecision() const {
  std::lock_guard l(mu_);
  return startup_decision_;
}

void ProcessMarks::SetStartupDecision(std::string strategy, std::string reason, bool load_attempted,
                                      std::string load_failure_reason) {
  std::lock_guard l(mu_);
  // Replaces all four fields under one lock, so a reader never pairs a new strategy with an old
  // reason. An empty load_failure_reason erases the one from an earlier call.
  startup_decision_ = {std::move(strategy), std::move(reason), load_attempted,
                       std::move(load_failure_reason)};
}

// Until the first UpdateActivity this is the start time given to the constructor.
std::chrono::system_clock::time_point ProcessMarks::LastActivityAt() const {
  std::lock_guard l(mu_);
  return last_activity_at_;
}

void ProcessMarks::UpdateActivity() {
  std::lock_guard l(mu_);
  // Wall-clock time, which can be set back, so a later call may store an earlier time.
  last_activity_at_ = std::chrono::system_clock::now();
}

}  // namespace velmora::acp
