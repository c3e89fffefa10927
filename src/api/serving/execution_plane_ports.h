// What the turn pipeline and agent discovery need of the cloud execution
// plane, as ports: the target resolver, the intent and binding lookups
// (ExecutionTargetLookups, each a port of its own), the environment resumer
// and the operation lease store. The composition root gives the execution
// plane's repository and environment service in the cloud execution mode;
// in the local mode there are none.
//
//   ExecutionTargetLookups lookups = ExecutionTargetLookupsOf(repository);
//   if (lookups.chat_intents) ... lookups.chat_intents->GetExecutionTargetIntentForChat(...)
//
// The records, interfaces and errors are the execution plane's own; the
// names here are aliases, so an error keeps one identity for base::Is in
// every layer.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "executionplane/interfaces.h"
#include "executionplane/records.h"

namespace velmora::executionplane {
class Repository;
}  // namespace velmora::executionplane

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

// The session-keyed lookups, for calls that name no chat; the execution
// plane's repository offers both (through ExecutionTargetLookupsOf).
class ExecutionTargetSessionIntentResolver {
 public:
  virtual ~ExecutionTargetSessionIntentResolver() = default;
  // ErrExecutionTargetIntentMissing without an active intent,
  // ErrExecutionTargetSelectorIncomplete when the session has two.
  virtual base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) = 0;
};
class ExecutionEnvironmentSessionBindingResolver {
 public:
  virtual ~ExecutionEnvironmentSessionBindingResolver() = default;
  // ErrExecutionEnvironmentNotFound without a binding.
  virtual base::Result<EnvironmentBinding> GetEnvironmentBindingForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) = 0;
};

// The lookups a pick makes, each a port of its own, so a wrapper around the
// value that offers them cannot silently drop one. With chat intents the
// intents decide, else with chat bindings the bindings; with neither every
// session runs locally. The session-keyed ones serve calls without a chat.
struct ExecutionTargetLookups {
  std::shared_ptr<ExecutionTargetIntentResolver> chat_intents;
  std::shared_ptr<ExecutionEnvironmentBindingResolver> chat_bindings;
  std::shared_ptr<ExecutionTargetSessionIntentResolver> session_intents;
  std::shared_ptr<ExecutionEnvironmentSessionBindingResolver> session_bindings;
};

// The lookups `source`'s own type offers, decided at compile time.
template <typename T>
ExecutionTargetLookups ExecutionTargetLookupsOf(const std::shared_ptr<T>& source) {
  ExecutionTargetLookups out;
  if constexpr (std::is_convertible_v<T*, ExecutionTargetIntentResolver*>) {
    out.chat_intents = source;
  }
  if constexpr (std::is_convertible_v<T*, ExecutionEnvironmentBindingResolver*>) {
    out.chat_bindings = source;
  }
  if constexpr (std::is_convertible_v<T*, ExecutionTargetSessionIntentResolver*>) {
    out.session_intents = source;
  }
  if constexpr (std::is_convertible_v<T*, ExecutionEnvironmentSessionBindingResolver*>) {
    out.session_bindings = source;
  }
  return out;
}

// All four over the execution plane's repository (its session-keyed lookups
// through an adapter); none without one.
ExecutionTargetLookups ExecutionTargetLookupsOf(
    const std::shared_ptr<executionplane::Repository>& repository);

}  // namespace velmora::api
