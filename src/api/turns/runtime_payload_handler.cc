#include "api/turns/runtime_payload_handler.h"

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/route_authz.h"
#include "api/store/errors.h"
#include "base/strings.h"

namespace velmora::api {

RuntimePayloadHandler::RuntimePayloadHandler(std::shared_ptr<api::Store> store,
                                             persistence::RuntimePayloadRepository* payloads,
                                             std::shared_ptr<const WorkspaceAuthorizer> authorizer)
    : authorizer_(std::move(authorizer)) {
  if (!store || !payloads) return;
  // The repository belongs to the store; sharing the store's ownership
  // keeps it alive as long as this handler.
  payloads_ = std::shared_ptr<persistence::RuntimePayloadRepository>(store, payloads);
}

void RuntimePayloadHandler::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!payloads_) return writeError(w, 503, "runtime payload storage unavailable");
  const std::string id = base::Trimmed(r.PathValue("id"));
  if (id.empty()) return writeError(w, 400, "payload id is required");
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity) return writeError(w, 401, "authentication required");
  auto blob = payloads_->GetBlobForAccount(r.context, id, identity->account_id);
  if (!blob) {
    const base::Error& err = blob.error();
    if (base::Is(err, api::ErrNotFound) ||
        base::Is(err, persistence::ErrRuntimePayloadOwnershipMismatch)) {
      return writeError(w, 404, "payload not found");
    }
    if (base::Is(err, persistence::ErrRuntimePayloadInvalid))
      return writeError(w, 400, err.message());
    return writeError(w, 500, err.message());
  }
  if (!blob->bytes) return writeError(w, 404, "payload not found");
  // Fail closed: without an authorizer nothing but the account is known.
  base::Status allowed = authorizer_
                             ? authorizer_->AuthorizeChat(r.context, blob->ref.chat_id)
                             : base::Status(base::Fail(ErrWorkspaceAuthorizationUnavailable));
  if (!authorizeInHandler(w, r, allowed, "chat authorization denied", "payload not found")) return;
  // The bytes were checked when written; a row changed since must not be
  // served as if it were the event's payload.
  if (auto st = persistence::validateRuntimePayloadBlobIntegrity(*blob->bytes, blob->ref); !st) {
    return writeError(w, 500, st.error().message());
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  (void)w.Write(*blob->bytes);
}

http::Handler RuntimePayloadHandler::Handler() const {
  return [h = *this](http::ResponseWriter& w, http::Request& r) { h.Get(w, r); };
}

}  // namespace velmora::api
