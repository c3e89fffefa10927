// What the turn pipeline and agent discovery need of the cloud execution
// plane, as ports: the target resolver (with the intent and binding lookups
// it may also offer), the environment resumer and the operation lease
// store. The composition root gives the execution plane's repository and
// environment service in the cloud execution mode; in the local mode there
// are none.
//
//   if (auto* intents = dynamic_cast<ExecutionTargetIntentResolver*>(resolver)) ...
//
// The records, interfaces and errors are the execution plane's own; the
// names here are aliases, so an error keeps one identity for base::Is in
// every layer.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string_view>

#include "base/error.h"
#include "executionplane/interfaces.h"
#include "executionplane/records.h"

namespace velmora::api {

// Failures the execution plane answers with, compared by identity.
inline const base::Error& ErrExecutionEnvironmentNotReady = executionplane::ErrEnvironmentNotReady;
inline const base::Error& ErrExecutionRunnerNotReady = executionplane::ErrRunnerNotReady;
inline const base::Error& ErrExecutionEnvironmentNotFound = executionplane::ErrEnvironmentNotFound;
inline const base::Error& ErrExecutionTargetSelectorIncomplete =
    executionplane::ErrTargetSelectorIncomplete;
inline const base::Error& ErrExecutionTargetIntentMissing = executionplane::ErrTargetIntentMissing;
inline const base::Error& ErrExecutionEnvironmentScopeMismatch =
    executionplane::ErrEnvironmentScopeMismatch;
inline const base::Error& ErrExecutionBridgeUnavailable = executionplane::ErrBridgeUnavailable;

using executionplane::ExecutionTargetResolver;
using executionplane::TargetSelector;

inline constexpr std::string_view kIntentStatusActive = executionplane::kIntentStatusActive;
inline constexpr std::string_view kIntentTargetLocal = executionplane::kTargetKindLocal;
inline constexpr std::string_view kIntentTargetCloudSandbox =
    executionplane::kTargetKindCloudSandbox;

using executionplane::EnvironmentBinding;
using executionplane::EnvironmentInstance;
using executionplane::EnvironmentOperationLease;
using executionplane::EnvironmentOperationLeaseRequest;
using executionplane::EnvironmentOperationLeaseStore;
using executionplane::EnvironmentResumer;
using executionplane::ExecutionEnvironmentBindingResolver;
using executionplane::ExecutionTargetIntent;
using executionplane::ExecutionTargetIntentResolver;
using executionplane::ResumeEnvironmentRequest;

}  // namespace velmora::api
