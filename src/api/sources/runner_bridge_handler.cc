#include "api/sources/runner_bridge_handler.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/serving/bearer_token.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/strict_body.h"
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/runner_bridge_store.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// Bodies are read as one JSON value, as a device's stream encoder writes
// it; whatever follows that value is not looked at.
void writeInvalidBody(http::ResponseWriter& w) {
  writeCoded(w, 400, "invalid request body", "bridge_invalid_request");
}

// The path's bridge id, trimmed; empty after answering 400.
std::string pathBridgeID(http::ResponseWriter& w, const http::Request& r) {
  std::string id = base::Trimmed(r.PathValue("bridgeID"));
  if (id.empty()) writeCoded(w, 400, "bridge id is required", "bridge_invalid_request");
  return id;
}

RequestIdentityPtr userIdentity(http::ResponseWriter& w, const http::Request& r) {
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity) writeCoded(w, 401, "request identity is required", "bridge_auth_required");
  return identity;
}

// A whole number from 1 to 100; 0 when absent (the store's default page).
std::optional<int> parseListLimit(const http::Request& r) {
  std::string text = base::Trimmed(r.Query("limit"));
  if (text.empty()) return 0;
  // A sign is allowed, as a decimal integer may carry one.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.erase(0, 1);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 100) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

void writeRunnerBridgeStoreError(http::ResponseWriter& w, const base::Error& e) {
  struct Row {
    const base::Error* error;
    int status;
    const char* code;
  };
  static const Row kRows[] = {
      {&ErrInvalidProjectSourceRequest, 400, "bridge_invalid_request"},
      {&ErrNotFound, 404, "bridge_unavailable"},
      {&ErrRunnerBridgeEnrollmentExpired, 401, "bridge_enrollment_expired"},
      {&ErrRunnerBridgeEnrollmentUnavailable, 409, "bridge_already_registered"},
      {&ErrRunnerBridgeRevoked, 401, "bridge_revoked"},
  };
  for (const Row& row : kRows) {
    if (base::Is(e, *row.error)) return writeCoded(w, row.status, e.message(), row.code);
  }
  writeError(w, 500, e.message());
}

RunnerBridgeHandler::RunnerBridgeHandler(std::shared_ptr<api::Store> store)
    : store_(std::move(store)) {}

std::shared_ptr<RunnerBridgeHandler> NewRunnerBridgeHandler(std::shared_ptr<api::Store> store) {
  return std::make_shared<RunnerBridgeHandler>(std::move(store));
}

std::map<std::string, http::Handler> RunnerBridgeHandler::Handlers() {
  auto self = shared_from_this();
  using Method = void (RunnerBridgeHandler::*)(http::ResponseWriter&, http::Request&) const;
  auto bind = [self](Method m) -> http::Handler {
    return [self, m](http::ResponseWriter& w, http::Request& r) { ((*self).*m)(w, r); };
  };
  return {
      {"CreateEnrollment", bind(&RunnerBridgeHandler::createEnrollment)},
      {"ClaimEnrollment", bind(&RunnerBridgeHandler::claimEnrollment)},
      {"List", bind(&RunnerBridgeHandler::list)},
      {"Revoke", bind(&RunnerBridgeHandler::revoke)},
      {"Heartbeat", bind(&RunnerBridgeHandler::heartbeat)},
      {"Disconnect", bind(&RunnerBridgeHandler::disconnect)},
      {"CreateApprovedRoot", bind(&RunnerBridgeHandler::createApprovedRoot)},
  };
}

void RunnerBridgeHandler::createEnrollment(http::ResponseWriter& w, http::Request& r) const {
  RequestIdentityPtr identity = userIdentity(w, r);
  if (!identity) return;
  auto body = DecodeStrictObject(r.body,
                                 {{"account_id", StrictKind::kString},
                                  {"user_id", StrictKind::kString},
                                  {"display_name", StrictKind::kString},
                                  {"device_name", StrictKind::kString},
                                  {"device_kind", StrictKind::kString},
                                  {"capabilities", StrictKind::kStringArray},
                                  {"requested_at", StrictKind::kString},
                                  {"token_expires_at", StrictKind::kString}},
                                 StrictRead::kFirstValue);
  if (!body) return writeInvalidBody(w);
  // Who, when and until when are the server's to say, whatever the body said.
  const Time now = NowUTC();
  CreateRunnerBridgeEnrollmentRequest req{
      .account_id = identity->account_id,
      .user_id = identity->user_id,
      .display_name = StrictString(*body, "display_name"),
      .device_name = StrictString(*body, "device_name"),
      .device_kind = StrictString(*body, "device_kind"),
      .capabilities = StrictStrings(*body, "capabilities"),
      .requested_at = FormatTimeSeconds(now),
      .token_expires_at = FormatTimeSeconds(Time(now.instant() + std::chrono::seconds(600))),
  };
  auto enrollment = store_->CreateRunnerBridgeEnrollment(r.context, req);
  if (!enrollment) return writeRunnerBridgeStoreError(w, enrollment.error());
  writeJSON(w, 201, nlohmann::ordered_json(*enrollment));
}

void RunnerBridgeHandler::claimEnrollment(http::ResponseWriter& w, http::Request& r) const {
  auto body = DecodeStrictObject(r.body, {{"enrollment_token", StrictKind::kString}},
                                 StrictRead::kFirstValue);
  if (!body) return writeInvalidBody(w);
  auto claimed =
      store_->ClaimRunnerBridgeEnrollment(r.context, StrictString(*body, "enrollment_token"));
  if (!claimed) return writeRunnerBridgeStoreError(w, claimed.error());
  writeJSON(w, 200, nlohmann::ordered_json(*claimed));
}

void RunnerBridgeHandler::list(http::ResponseWriter& w, http::Request& r) const {
  RequestIdentityPtr identity = userIdentity(w, r);
  if (!identity) return;
  std::optional<int> limit = parseListLimit(r);
  if (!limit) {
    return writeCoded(w, 400, "limit must be a positive integer up to 100",
                      "bridge_invalid_request");
  }
  auto page =
      store_->ListRunnerBridges(r.context, identity->account_id,
                                {.limit = *limit, .cursor = base::Trimmed(r.Query("cursor"))});
  if (!page) return writeRunnerBridgeStoreError(w, page.error());
  writeJSON(w, 200, nlohmann::ordered_json(*page));
}

void RunnerBridgeHandler::revoke(http::ResponseWriter& w, http::Request& r) const {
  RequestIdentityPtr identity = userIdentity(w, r);
  if (!identity) return;
  std::string id = pathBridgeID(w, r);
  if (id.empty()) return;
  auto done = store_->RevokeRunnerBridge(r.context, identity->account_id, id);
  if (!done) return writeRunnerBridgeStoreError(w, done.error());
  w.WriteHeader(204);
}

std::optional<RunnerBridge> RunnerBridgeHandler::authenticateBridgeRequest(http::ResponseWriter& w,
                                                                           http::Request& r) const {
  std::string id = pathBridgeID(w, r);
  if (id.empty()) return std::nullopt;
  std::optional<std::string> token = BearerToken(r);
  if (!token) {
    writeCoded(w, 401, "runner bridge token is required", "bridge_auth_required");
    return std::nullopt;
  }
  auto refused = [&](const base::Error& e) {
    if (base::Is(e, ErrNotFound) || base::Is(e, ErrRunnerBridgeRevoked)) {
      writeCoded(w, 401, "runner bridge token is invalid", "bridge_auth_required");
    } else {
      writeRunnerBridgeStoreError(w, e);
    }
  };
  // Compare before stamping: a token of another bridge changes nothing.
  auto owner = store_->FindRunnerBridgeByToken(r.context, *token);
  if (!owner) {
    refused(owner.error());
    return std::nullopt;
  }
  if (owner->id != id) {
    writeCoded(w, 404, "runner bridge unavailable", "bridge_unavailable");
    return std::nullopt;
  }
  auto bridge = store_->AuthenticateRunnerBridge(r.context, *token);
  if (!bridge) {
    refused(bridge.error());
    return std::nullopt;
  }
  return std::move(*bridge);
}

void RunnerBridgeHandler::heartbeat(http::ResponseWriter& w, http::Request& r) const {
  auto bridge = authenticateBridgeRequest(w, r);
  if (!bridge) return;
  writeJSON(w, 200, nlohmann::ordered_json(*bridge));
}

void RunnerBridgeHandler::disconnect(http::ResponseWriter& w, http::Request& r) const {
  auto bridge = authenticateBridgeRequest(w, r);
  if (!bridge) return;
  auto gone = store_->DisconnectRunnerBridge(r.context, bridge->account_id, bridge->id);
  if (!gone) return writeRunnerBridgeStoreError(w, gone.error());
  writeJSON(w, 200, nlohmann::ordered_json(*gone));
}

void RunnerBridgeHandler::createApprovedRoot(http::ResponseWriter& w, http::Request& r) const {
  auto bridge = authenticateBridgeRequest(w, r);
  if (!bridge) return;
  auto body = DecodeStrictObject(r.body,
                                 {{"account_id", StrictKind::kString},
                                  {"bridge_id", StrictKind::kString},
                                  {"display_name", StrictKind::kString},
                                  {"display_path", StrictKind::kString},
                                  {"git_remote_url", StrictKind::kString},
                                  {"git_default_branch", StrictKind::kString},
                                  {"git_is_repo", StrictKind::kBoolean},
                                  {"created_at", StrictKind::kString}},
                                 StrictRead::kFirstValue);
  if (!body) return writeInvalidBody(w);
  CreateRunnerBridgeApprovedRootRequest req{
      .account_id = bridge->account_id,
      .bridge_id = bridge->id,
      .display_name = StrictString(*body, "display_name"),
      .display_path = StrictString(*body, "display_path"),
      .git_remote_url = StrictString(*body, "git_remote_url"),
      .git_default_branch = StrictString(*body, "git_default_branch"),
      .git_is_repo = StrictBool(*body, "git_is_repo"),
      .created_at = NowUTCString(),
  };
  auto root = store_->CreateRunnerBridgeApprovedRoot(r.context, req);
  if (!root) return writeRunnerBridgeStoreError(w, root.error());
  writeJSON(w, 201, nlohmann::ordered_json(*root));
}

}  // namespace velmora::api
