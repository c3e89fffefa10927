// human_approval and options_selector over the pending-request store.
#include "mcp/tools/interaction.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/wait_limit.h"
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

// Lets a tool call wait for a person's answer. A handler decodes its arguments, files a request in
// the store, tells the notifier and then blocks on the request's channel until Deliver supplies a
// value, the context ends or a time limit passes. The stored request and the handler's copy share
// that channel, while mu_ guards the map and is not held during the wait. Answers arrive as
// std::any, so the handlers check their type and option ids before returning JSON.
PendingRequest PendingRequestStore::Create(std::string type, std::any data,
                                           std::optional<std::chrono::seconds> timeout) {
  PendingRequest req{.id = base::NewUUIDv4(),
                     .type = std::move(type),
                     .data = std::move(data),
                     .response = std::make_shared<base::Channel<std::any>>(1),
                     .created_at = std::chrono::system_clock::now(),
                     .timeout_at = std::chrono::system_clock::time_point::max()};
  // Without a timeout, timeout_at stays at the largest time point, which no clock reading exceeds.
  if (timeout) req.timeout_at = req.created_at + *timeout;
  std::unique_lock lock(mu_);
  requests_[req.id] = req;
  return req;
}

void PendingRequestStore::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = requests_.find(id);
  // An unknown id is ignored, so a handler's cleanup may follow a Delete made elsewhere.
  if (it == requests_.end()) return;
  it->second.response->Close();
  requests_.erase(it);
}

bool PendingRequestStore::Deliver(const std::string& id, std::any value) {
  // A shared lock is enough because the map does not change, and it still keeps Delete from
  // closing the channel between the lookup and the send.
  std::shared_lock lock(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return false;
  return it->second.response->TrySend(std::move(value));
}

size_t PendingRequestStore::Size() const {
  std::shared_lock lock(mu_);
  return requests_.size();
}

std::vector<std::string> PendingRequestStore::IDs() const {
  std::shared_lock lock(mu_);
  // A snapshot: an id in it may already be deleted when the caller uses it.
  std::vector<std::string> out;
  for (const auto& [id, r] : requests_) out.push_back(id);
  return out;
}

std::string ApprovalResponseJSON(const ApprovalResponse& r) {
  return base::DumpJSON(
      nlohmann::ordered_json{{"selected_option", r.selected_option}, {"approved", r.approved}});
}

std::string SelectionResponseJSON(const SelectionResponse& r) {
  nlohmann::ordered_json j = {{"selected_options", r.selected_options}};
  // Written only when true, so an ordinary answer has just the one key.
  if (r.cancelled) j["cancelled"] = true;
  return base::DumpJSON(j);
}

namespace {

inline const base::Error ErrRequestExpired = base::Error::New("request expired");
inline const base::Error ErrInvalidOption = base::Error::New("invalid option selected");
inline const base::Error ErrInvalidResponse = base::Error::New("invalid response type");

// Deletes the request on every way out of a handler.
struct DeleteOnExit {
  // A reference, so the store must outlive this object; the shared_ptr captured by the handler
  // sees to that.
  PendingRequestStore& store;
  std::string id;
  ~DeleteOnExit() { store.Delete(id); }
};

}  // namespace

mcp::ToolHandler MakeHumanApprovalHandler(std::shared_ptr<PendingRequestStore> store,
                                          std::shared_ptr<FrontendNotifier> notify) {
  return [store, notify](const base::Context& ctx,
                         std::string_view args) -> base::Result<mcp::ToolResult> {
    HumanApprovalInput in;
    InputDecoder d(args);
    d.String("action", in.action);
    d.String("reason", in.reason);
    d.Objects("options", [&](InputDecoder& o) {
      ApprovalOption opt;
      o.String("id", opt.id);
      o.String("label", opt.label);
      o.String("description", opt.description);
      in.options.push_back(std::move(opt));
    });
    d.String("default_option", in.default_option);
    d.Int("timeout_seconds", in.timeout_seconds);
    // Checked before the required fields, so a wrongly typed action is reported as invalid input,
    // not as missing.
    VM_RETURN_IF_ERROR(d.Ok());
    if (in.action.empty()) return base::Fail(base::Error::New("action is required"));
    if (in.reason.empty()) return base::Fail(base::Error::New("reason is required"));
    // The defaults go into this copy only. The notification and the final check use it, while the
    // stored request keeps the options as the caller sent them.
    std::vector<ApprovalOption> options = in.options;
    if (options.empty()) {
      options = {{"approve", "Approve", "Allow this action"},
                 {"deny", "Deny", "Reject this action"}};
    }
    int64_t timeout = in.timeout_seconds;
    // Zero and negative values mean 300 seconds, and short ones are raised to 10: 0 becomes 300, 3
    // becomes 10 and 45 stays.
    if (timeout <= 0) timeout = 300;
    if (timeout < 10) timeout = 10;
    const std::optional<std::chrono::seconds> limit = base::WaitLimitFromSeconds(timeout);

    // Filed before the notifier is called, so an answer given at once already finds its request.
    PendingRequest req = store->Create("approval", in, limit);
    DeleteOnExit cleanup{*store, req.id};
    // The notifier is optional and its result is ignored; if it fails, the request still waits for
    // an answer or the limit.
    if (notify) {
      (void)notify->NotifyApprovalRequest(
          ApprovalRequest{req.id, in.action, in.reason, options, in.default_option, timeout});
    }
    // An empty limit means waiting on the context alone.
    auto got = limit ? req.response->Receive(ctx, *limit) : req.response->Receive(ctx);
    if (!got) {
      if (got.error().SameAs(base::ErrTimeout)) {
        // Nobody answered: a default of "approve" must not approve by itself.
        if (in.default_option.empty() || in.default_option == "approve") {
          return base::Fail(ErrRequestExpired);
        }
        // Another default is returned as the choice but never as consent: "deny" gives
        // selected_option "deny" with approved false.
        return mcp::NewTextResult(ApprovalResponseJSON({in.default_option, false}));
      }
      // If the context has ended, its own error is reported in place of the channel's.
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(got.error());
    }
    // The pointer form of any_cast gives null for a value of another type instead of throwing.
    const auto* resp = std::any_cast<ApprovalResponse>(&*got);
    if (resp == nullptr) return base::Fail(ErrInvalidResponse);
    // The choice must be an id that was offered; when the caller gave no options, those are
    // "approve" and "deny".
    for (const ApprovalOption& o : options) {
      if (o.id == resp->selected_option) return mcp::NewTextResult(ApprovalResponseJSON(*resp));
    }
    return base::Fail(ErrInvalidOption);
  };
}

mcp::ToolHandler MakeOptionsSelectorHandler(std::shared_ptr<PendingRequestStore> store,
                                            std::shared_ptr<FrontendNotifier> notify) {
  return [store, notify](const base::Context& ctx,
                         std::string_view args) -> base::Result<mcp::ToolResult> {
    OptionsSelectorInput in;
    InputDecoder d(args);
    d.String("title", in.title);
    d.String("description", in.description);
    d.Objects("options", [&](InputDecoder& o) {
      SelectionOption opt;
      o.String("id", opt.id);
      o.String("label", opt.label);
      o.String("description", opt.description);
      o.Strings("pros", opt.pros);
      o.Strings("cons", opt.cons);
      in.options.push_back(std::move(opt));
    });
    d.Bool("allow_multiple", in.allow_multiple);
    d.String("recommendation", in.recommendation);
    VM_RETURN_IF_ERROR(d.Ok());
    if (in.title.empty()) return base::Fail(base::Error::New("title is required"));
    if (in.options.empty()) return base::Fail(base::Error::New("at least one option is required"));

    // The 24 hours only set timeout_at; the wait below is bounded by the context alone.
    PendingRequest req = store->Create("selection", in, std::chrono::hours(24));
    DeleteOnExit cleanup{*store, req.id};
    if (notify) {
      (void)notify->NotifySelectionRequest(SelectionRequest{
          req.id, in.title, in.description, in.options, in.allow_multiple, in.recommendation});
    }
    auto got = req.response->Receive(ctx);
    if (!got) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(got.error());
    }
    const auto* resp = std::any_cast<SelectionResponse>(&*got);
    if (resp == nullptr) return base::Fail(ErrInvalidResponse);
    // Tested first, so ids sent along with a cancellation are not checked.
    if (resp->cancelled) return mcp::NewTextResult("{\"cancelled\": true}");
    for (const std::string& id : resp->selected_options) {
      bool known = false;
      for (const SelectionOption& o : in.options) known = known || o.id == id;
      // One unknown id rejects the whole answer. An empty selection passes this loop and the count
      // check, and returns an empty list.
      if (!known) return base::Fail(ErrInvalidOption);
    }
    // Entries are counted, not distinct ids, so the same id sent twice also needs allow_multiple.
    if (resp->selected_options.size() > 1 && !in.allow_multiple) {
      return base::Fail(base::Error::New("multiple selection not allowed"));
    }
    return mcp::NewTextResult(SelectionResponseJSON(*resp));
  };
}

}  // namespace velmora::tools
