// The stage machines that ai-dlc bolts and deployment units carry in their
// payload: the stage being worked on, the history of completed stages and
// a human checkpoint that can hold the machine after a stage. The checks
// only report ValidationDetail rows; they never change a record.
//
//   std::vector<ValidationDetail> d = validateAIDLCStageMachine(&stored, updated);
//
// Thread-safety: constant tables and pure functions.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "workflows/artifact_schema.h"
#include "workflows/store.h"

namespace velmora::workflows {

struct AIDLCStageMachineConfig {
  std::string name;  // "bolt" or "deployment unit"
  std::vector<std::string> stages;
  std::set<std::string> checkpoint_required;
};

struct AIDLCCompletedStage {
  std::string stage;
  std::string completed_at;
};

struct AIDLCStageState {
  std::string current_stage;
  std::string pending_checkpoint_stage;
  std::string checkpoint_status = "none";
  std::vector<AIDLCCompletedStage> stages_completed;
};

// No machine for types other than bolts and deployment units; a bolt
// without a known "bolt_type" is an error.
base::Result<std::optional<AIDLCStageMachineConfig>> aidlcStageMachineConfigForArtifact(
    const Artifact* record);
// The one detail a machine error becomes.
ValidationDetail aidlcInvalidLifecycleConfig(const base::Error& err);
AIDLCStageState aidlcParseStageState(std::string_view data, std::vector<ValidationDetail>& details);
std::vector<ValidationDetail> aidlcValidateStageState(const AIDLCStageMachineConfig* machine,
                                                      const AIDLCStageState& state);
std::vector<ValidationDetail> aidlcValidateStageTransition(const AIDLCStageMachineConfig* machine,
                                                           const AIDLCStageState& prev,
                                                           const AIDLCStageState& next);
std::vector<ValidationDetail> validateAIDLCStageMachine(const Artifact* previous,
                                                        const Artifact& record);

}  // namespace velmora::workflows
