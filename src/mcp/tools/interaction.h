// Requests that wait for a person at a front end: the pending-request store
// behind `human_approval` and `options_selector`, and the records exchanged
// with a front end.
//
// A handler creates a request, tells the notifier (when there is one), waits
// on the request's one-value mailbox and deletes the request however it
// ends. Nothing in this system notifies a front end yet, so approvals end by
// their time-out and selections by the call's end unless `Deliver` answers.
//
// Thread-safety: the store is thread-safe; each request's mailbox takes one
// value, also before its handler waits.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace velmora::tools {

struct ApprovalOption {
  std::string id;
  std::string label;
  std::string description;  // left out when empty
};

struct ApprovalRequest {
  std::string id;
  std::string action;
  std::string reason;
  std::vector<ApprovalOption> options;
  std::string default_option;  // left out when empty
  int64_t timeout_seconds = 0;
};

struct ApprovalResponse {
  std::string selected_option;
  bool approved = false;
};

struct SelectionOption {
  std::string id;
  std::string label;
  std::string description;  // these three left out when empty
  std::vector<std::string> pros;
  std::vector<std::string> cons;
};

struct SelectionRequest {
  std::string id;
  std::string title;
  std::string description;  // left out when empty
  std::vector<SelectionOption> options;
  bool allow_multiple = false;
  std::string recommendation;  // left out when empty
};

struct SelectionResponse {
  std::vector<std::string> selected_options;
  bool cancelled = false;  // left out when false
};

struct HumanApprovalInput {
  std::string action;
  std::string reason;
  std::vector<ApprovalOption> options;
  std::string default_option;
  int64_t timeout_seconds = 0;
};

struct OptionsSelectorInput {
  std::string title;
  std::string description;
  std::vector<SelectionOption> options;
  bool allow_multiple = false;
  std::string recommendation;
};

// Tells a front end about a new request; the tools ignore its answers.
class FrontendNotifier {
 public:
  virtual ~FrontendNotifier() = default;
  virtual base::Status NotifyApprovalRequest(const ApprovalRequest& req) = 0;
  virtual base::Status NotifySelectionRequest(const SelectionRequest& req) = 0;
};

struct PendingRequest {
  std::string id;    // random UUID
  std::string type;  // "approval" or "selection"
  std::any data;     // the tool's input record
  std::shared_ptr<base::Channel<std::any>> response;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point timeout_at;  // time_point::max(): none
};

class PendingRequestStore {
 public:
  // A request that times out after `timeout`; nullopt: never.
  PendingRequest Create(std::string type, std::any data,
                        std::optional<std::chrono::seconds> timeout);
  // Closes the request's mailbox and forgets it; unknown ids are ignored.
  void Delete(const std::string& id);
  // Puts `value` into the mailbox of request `id`; false when there is no
  // such request or it already holds an answer.
  bool Deliver(const std::string& id, std::any value);
  size_t Size() const;
  std::vector<std::string> IDs() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, PendingRequest> requests_;
};

std::string ApprovalResponseJSON(const ApprovalResponse& r);
std::string SelectionResponseJSON(const SelectionResponse& r);

}  // namespace velmora::tools
