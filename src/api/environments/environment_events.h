// Live progress of cloud environments on the workspace event stream: each
// preparation stage of a chat's environment as the chat event
// "environment_preparation", each write of a materialization operation as
// the workspace event "materialization_operation".
//
//   auto events = environmentEventPublisherOver(hub);
//   materializer_options.reporter = materializationOperationReporter(events, logger);
//   publishEnvironmentPreparationProgress(ctx, events.get(), &logger, event);
//
// Publishing is fire-and-forget: nothing is returned to the producer, and a
// refused publish is only logged at WARN, so progress reporting can never
// fail a preparation. Times go out as Unix milliseconds.
//
// Thread-safety: the functions hold no state and run on the producer's
// thread; the publisher must be safe for concurrent use (the hub is).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "executionplane/environment_service.h"
#include "executionplane/materializer.h"
#include "executionplane/records.h"

namespace velmora::api {

inline constexpr const char* kEnvironmentPreparationEventType = "environment_preparation";
inline constexpr const char* kMaterializationOperationEventType = "materialization_operation";

// The two hub operations the publishers need.
class EnvironmentEventPublisher {
 public:
  virtual ~EnvironmentEventPublisher() = default;
  virtual base::Status PublishChatEvent(const std::string& workspace_id, const std::string& chat_id,
                                        const std::string& type,
                                        const nlohmann::ordered_json& data) = 0;
  virtual base::Status PublishEvent(const std::string& workspace_id, const std::string& type,
                                    const nlohmann::ordered_json& data) = 0;
};

// The workspace event hub as a publisher; null for a null hub.
std::shared_ptr<EnvironmentEventPublisher> environmentEventPublisherOver(
    std::shared_ptr<WorkspaceEventHub> hub);

// Whole milliseconds since the Unix epoch; 0 for an unset (zero) time.
int64_t materializationOperationEventTime(executionplane::TimePoint t);

// The "environment_preparation" payload: keys in wire order, texts as the
// event carries them, `duration_ms` only when both times are set (never
// negative).
nlohmann::ordered_json environmentPreparationEventData(
    const executionplane::EnvironmentPreparationEvent& event);

// Publishes the chat event when the trimmed workspace and chat ids are both
// non-blank; otherwise nothing (preparation without a chat has no stream).
// No publisher: nothing. A refused publish is logged when `logger` is given.
void publishEnvironmentPreparationProgress(
    const base::Context& ctx, EnvironmentEventPublisher* publisher, const log::Logger* logger,
    const executionplane::EnvironmentPreparationEvent& event);

// Id, workspace, project, environment, runner and state non-blank after
// trimming, and the created and updated times set.
bool validMaterializationOperationEventScope(const executionplane::MaterializationOperation& op);

// The progress steps in the operation's order.
nlohmann::ordered_json materializationProgressEventData(
    const std::vector<executionplane::MaterializationProgressEvent>& events);

// The "materialization_operation" payload (the account id only when set).
nlohmann::ordered_json materializationOperationEventData(
    const executionplane::MaterializationOperation& op);

// The same operation as the listing route answers it: no type or account
// id, times as RFC 3339 text.
nlohmann::ordered_json materializationOperationResponseData(
    const executionplane::MaterializationOperation& op);

// Publishes the workspace event for an operation of complete scope; others
// are dropped. No publisher: nothing.
void publishMaterializationOperationProgress(const base::Context& ctx,
                                             EnvironmentEventPublisher* publisher,
                                             const log::Logger* logger,
                                             const executionplane::MaterializationOperation& op);

// What the environment service calls for each preparation stage.
using EnvironmentPreparationReporter = executionplane::EnvironmentProgressReporter;

// The reporters the composition root hands the environment service and the
// materializer: each publishes through `publisher` and logs with `logger`.
// A null publisher gives reporters that do nothing.
EnvironmentPreparationReporter environmentPreparationReporter(
    std::shared_ptr<EnvironmentEventPublisher> publisher, log::Logger logger);
executionplane::MaterializationOperationReporter materializationOperationReporter(
    std::shared_ptr<EnvironmentEventPublisher> publisher, log::Logger logger);

}  // namespace velmora::api
