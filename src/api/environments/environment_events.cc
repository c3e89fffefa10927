/*
 * Turns environment preparation events and materialization operations into JSON and publishes them
 * as workspace or chat events. A reporter is a callback that owns its publisher and logger and
 * passes each event to a publish function, which checks the scope, builds the data and logs a
 * failure instead of returning it. Keys keep the order in which they are inserted, so the order of
 * the statements is the order of the output. Operations have one builder for two forms, the event
 * and the listing.
 */
#include "api/environments/environment_events.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::api {
namespace {

using executionplane::EnvironmentPreparationEvent;
using executionplane::MaterializationOperation;
using executionplane::MaterializationProgressEvent;
using executionplane::TimePoint;
using Json = nlohmann::ordered_json;

// A default-constructed TimePoint, the clock's epoch, stands for "not set" throughout.
bool isSet(TimePoint t) { return t != TimePoint{}; }

// Leaves an optional field out when it is empty. Fields assigned directly by the builders appear
// even when they are empty strings.
void putIfNotEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Adapts the hub to the publisher interface by dropping the event the hub returns and passing on
// only success or the error. It uses hub_ without a check, so it must be built with a hub, as
// environmentEventPublisherOver ensures.
class HubPublisher final : public EnvironmentEventPublisher {
 public:
  explicit HubPublisher(std::shared_ptr<WorkspaceEventHub> hub) : hub_(std::move(hub)) {}
  base::Status PublishChatEvent(const std::string& workspace_id, const std::string& chat_id,
                                const std::string& type, const Json& data) override {
    auto ev = hub_->PublishChatEvent(workspace_id, chat_id, type, data);
    if (!ev) return base::Fail(ev.error());
    return base::Ok();
  }
  base::Status PublishEvent(const std::string& workspace_id, const std::string& type,
                            const Json& data) override {
    auto ev = hub_->PublishEvent(workspace_id, type, data);
    if (!ev) return base::Fail(ev.error());
    return base::Ok();
  }

 private:
  std::shared_ptr<WorkspaceEventHub> hub_;
};

}  // namespace

// No hub gives no publisher. The publish functions accept a null publisher and return at once, so
// callers can pass the result on unchecked.
std::shared_ptr<EnvironmentEventPublisher> environmentEventPublisherOver(
    std::shared_ptr<WorkspaceEventHub> hub) {
  if (!hub) return nullptr;
  return std::make_shared<HubPublisher>(std::move(hub));
}

// Gives 0 for a time that is not set. With the floor, 1.5 ms before the epoch becomes -2, where a
// plain cast would cut it to -1.
int64_t materializationOperationEventTime(TimePoint t) {
  if (!isSet(t)) return 0;
  // Floor, so an instant before the epoch still counts whole milliseconds
  // back from it, as the Unix clock does.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Json environmentPreparationEventData(const EnvironmentPreparationEvent& e) {
  Json j = Json::object();
  j["type"] = kEnvironmentPreparationEventType;
  putIfNotEmpty(j, "account_id", e.account_id);
  j["workspace_id"] = e.workspace_id;
  j["workspace_project_id"] = e.workspace_project_id;
  putIfNotEmpty(j, "session_id", e.session_id);
  j["chat_id"] = e.chat_id;
  putIfNotEmpty(j, "environment_id", e.environment_id);
  putIfNotEmpty(j, "runner_id", e.runner_id);
  putIfNotEmpty(j, "sandbox_id", e.sandbox_id);
  j["operation"] = e.operation;
  j["stage"] = e.stage;
  j["state"] = e.state;
  putIfNotEmpty(j, "reason", e.reason);
  j["started_at"] = materializationOperationEventTime(e.started_at);
  // Zero is the value for "not set", so the key stays out while the step is still running.
  const int64_t completed = materializationOperationEventTime(e.completed_at);
  if (completed != 0) j["completed_at"] = completed;
  // Measured between the original times and not between the rounded ones above: from 1.9 ms to 2.1
  // ms the fields read 1 and 2, yet the duration is 0.
  if (isSet(e.started_at) && isSet(e.completed_at)) {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(e.completed_at - e.started_at)
            .count();
    // A completion time before the start gives 0, so a reader never sees a negative duration.
    j["duration_ms"] = ms < 0 ? 0 : ms;
  }
  return j;
}

// Does nothing without a publisher or when either id is blank. A publishing error ends in the log,
// so progress reporting cannot fail the preparation itself.
void publishEnvironmentPreparationProgress(const base::Context& /*ctx*/,
                                           EnvironmentEventPublisher* publisher,
                                           const log::Logger* logger,
                                           const EnvironmentPreparationEvent& event) {
  if (publisher == nullptr) return;
  const std::string workspace_id = base::Trimmed(event.workspace_id);
  const std::string chat_id = base::Trimmed(event.chat_id);
  if (workspace_id.empty() || chat_id.empty()) return;
  auto published =
      publisher->PublishChatEvent(workspace_id, chat_id, kEnvironmentPreparationEventType,
                                  environmentPreparationEventData(event));
  // The logger may be null, in which case the failure is dropped.
  if (!published && logger != nullptr) {
    logger->Warn("publish environment preparation progress failed",
                 {log::String("workspace_id", workspace_id), log::String("chat_id", chat_id),
                  log::String("stage", event.stage), log::String("state", event.state),
                  log::Err(published.error())});
  }
}

// Tells whether an operation is complete enough to publish: six texts that are not blank, and both
// the creation and the update time. A value of spaces only counts as blank. Optional fields such
// as the source are not checked.
bool validMaterializationOperationEventScope(const MaterializationOperation& op) {
  for (const std::string* text : {&op.id, &op.workspace_id, &op.workspace_project_id,
                                  &op.environment_id, &op.runner_id, &op.state}) {
    if (base::TrimSpace(*text).empty()) return false;
  }
  return isSet(op.created_at) && isSet(op.updated_at);
}

namespace {

// The listing's times: RFC 3339 with nanoseconds, the zero time as such.
Json materializationTimeText(TimePoint t) {
  // Without this branch an unset time would be formatted as the epoch, a plausible date in 1970.
  if (!isSet(t)) return "0001-01-01T00:00:00Z";
  return base::FormatTimeTextNano(t);
}

// One operation in either form: the event's (its type first, the account id
// when set, times in Unix milliseconds) or the listing's (times as text).
Json materializationOperationJSON(const MaterializationOperation& op, bool as_event) {
  // Every time in the output goes through this one function, so the progress events inside an
  // operation always use the same form as the operation.
  auto time = [as_event](TimePoint t) {
    return as_event ? Json(materializationOperationEventTime(t)) : materializationTimeText(t);
  };
  Json j = Json::object();
  if (as_event) j["type"] = kMaterializationOperationEventType;
  j["id"] = op.id;
  if (as_event) putIfNotEmpty(j, "account_id", op.account_id);
  j["workspace_id"] = op.workspace_id;
  j["workspace_project_id"] = op.workspace_project_id;
  j["environment_id"] = op.environment_id;
  j["runner_id"] = op.runner_id;
  putIfNotEmpty(j, "project_source_id", op.project_source_id);
  putIfNotEmpty(j, "source_kind", op.source_kind);
  putIfNotEmpty(j, "source_revision", op.source_revision);
  j["state"] = op.state;
  putIfNotEmpty(j, "stage", op.stage);
  putIfNotEmpty(j, "workdir", op.workdir);
  putIfNotEmpty(j, "repo_root", op.repo_root);
  putIfNotEmpty(j, "repo_branch", op.repo_branch);
  putIfNotEmpty(j, "repo_head", op.repo_head);
  putIfNotEmpty(j, "failure_code", op.failure_code);
  putIfNotEmpty(j, "failure_message", op.failure_message);
  // The key is absent when there are no progress events, and is not written as an empty list.
  if (!op.progress_events.empty()) {
    Json list = Json::array();
    for (const MaterializationProgressEvent& e : op.progress_events) {
      Json ev = Json::object();
      putIfNotEmpty(ev, "stage", e.stage);
      ev["state"] = e.state;
      putIfNotEmpty(ev, "message", e.message);
      putIfNotEmpty(ev, "failure_code", e.failure_code);
      // Written even when not set, as 0 in an event or as the year-one text in a listing.
      ev["at"] = time(e.at);
      list.push_back(std::move(ev));
    }
    j["progress_events"] = std::move(list);
  }
  j["created_at"] = time(op.created_at);
  j["updated_at"] = time(op.updated_at);
  // Unlike the creation and update times, these are left out until they are set.
  if (isSet(op.started_at)) j["started_at"] = time(op.started_at);
  if (isSet(op.completed_at)) j["completed_at"] = time(op.completed_at);
  return j;
}

}  // namespace

// Puts the events into an otherwise empty operation and takes the list back out, so they look
// exactly as they do inside a full operation event. The vector must hold at least one event,
// because the builder writes the key only then.
Json materializationProgressEventData(const std::vector<MaterializationProgressEvent>& events) {
  MaterializationOperation op;
  op.progress_events = events;
  return materializationOperationJSON(op, true).at("progress_events");
}

Json materializationOperationEventData(const MaterializationOperation& op) {
  return materializationOperationJSON(op, true);
}

Json materializationOperationResponseData(const MaterializationOperation& op) {
  return materializationOperationJSON(op, false);
}

// Published to the whole workspace and not to a chat, since the scope of an operation names no
// chat. An operation with an incomplete scope is skipped without a log entry.
void publishMaterializationOperationProgress(const base::Context& /*ctx*/,
                                             EnvironmentEventPublisher* publisher,
                                             const log::Logger* logger,
                                             const MaterializationOperation& op) {
  if (publisher == nullptr) return;
  if (!validMaterializationOperationEventScope(op)) return;
  // Cannot be empty here, because the scope check has already turned away a blank workspace id.
  const std::string workspace_id = base::Trimmed(op.workspace_id);
  auto published = publisher->PublishEvent(workspace_id, kMaterializationOperationEventType,
                                           materializationOperationEventData(op));
  if (!published && logger != nullptr) {
    logger->Warn(
        "publish materialization operation progress failed",
        {log::String("workspace_id", workspace_id),
         log::String("workspace_project_id", op.workspace_project_id),
         log::String("environment_id", op.environment_id), log::String("operation_id", op.id),
         log::String("state", op.state), log::Err(published.error())});
  }
}

// The returned callback owns its publisher and logger, so it can outlive the caller. With a null
// publisher it is still callable and does nothing.
EnvironmentPreparationReporter environmentPreparationReporter(
    std::shared_ptr<EnvironmentEventPublisher> publisher, log::Logger logger) {
  return [publisher = std::move(publisher), logger = std::move(logger)](
             const base::Context& ctx, const EnvironmentPreparationEvent& event) {
    publishEnvironmentPreparationProgress(ctx, publisher.get(), &logger, event);
  };
}

// The same ownership as for preparation events. The logger is passed by address, which stays valid
// because the callback holds the logger for as long as it runs.
executionplane::MaterializationOperationReporter materializationOperationReporter(
    std::shared_ptr<EnvironmentEventPublisher> publisher, log::Logger logger) {
  return [publisher = std::move(publisher), logger = std::move(logger)](
             const base::Context& ctx, const MaterializationOperation& op) {
    publishMaterializationOperationProgress(ctx, publisher.get(), &logger, op);
  };
}

}  // namespace velmora::api
