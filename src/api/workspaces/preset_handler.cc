/*
 * Builds the HTTP handlers that create, list, read, update and delete presets. Each handler begins
 * with workspaceStart or presetStart, which takes the id from the path and has the authorizer
 * check it; only after that is a body decoded or a preset operation run on the store. Those
 * helpers write the error response themselves, so a handler must return at once when they give
 * false. Failures of the store operations go through writePresetError.
 */
#include "api/workspaces/preset_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/errors.h"
#include "api/store/request_decoding.h"

namespace velmora::api {

namespace {

constexpr const char* kDuplicate = "preset with this name already exists in workspace";

// Store failures of a preset call, with the text for a missing record.
void writePresetError(http::ResponseWriter& w, const base::Error& e, std::string_view not_found) {
  // The text varies with the call: creating and listing can miss the workspace, while the other
  // operations miss the preset.
  if (base::Is(e, ErrNotFound)) return writeError(w, 404, not_found);
  if (base::Is(e, api::ErrConstraintViolation)) return writeError(w, 409, kDuplicate);
  writeError(w, 500, e.message());
}

// State shared by all the handlers: each lambda holds a reference to one instance, which keeps the
// store and the authorizer alive.
struct Presets {
  std::shared_ptr<api::Store> store;
  std::shared_ptr<WorkspaceAuthorizer> authz;

  // True means the caller may go on, with the id filled in. False means a response has already
  // been written, and writing another would corrupt it.
  bool workspaceStart(http::ResponseWriter& w, http::Request& r, std::string& id) const {
    id = r.PathValue("id");
    if (id.empty()) {
      writeError(w, 400, "workspace id is required");
      return false;
    }
    // The helper returns true when it has written an error, hence the negation.
    return !writeWorkspaceAuthorizationError(w, authz->AuthorizeWorkspace(r.context, id),
                                             "workspace not found");
  }
  // Same contract as workspaceStart, but the path's id names a preset, so access is decided from
  // the preset itself.
  bool presetStart(http::ResponseWriter& w, http::Request& r, std::string& id) const {
    id = r.PathValue("id");
    if (id.empty()) {
      writeError(w, 400, "preset id is required");
      return false;
    }
    return !writeWorkspaceAuthorizationError(w, authz->AuthorizePreset(r.context, id),
                                             "preset not found");
  }
};

}  // namespace

std::map<std::string, http::Handler> PresetHandlers(std::shared_ptr<api::Store> store) {
  auto p = std::make_shared<Presets>(Presets{store, NewWorkspaceAuthorizer(store)});
  std::map<std::string, http::Handler> out;
  out["CreatePreset"] = [p](http::ResponseWriter& w, http::Request& r) {
    std::string id;
    if (!p->workspaceStart(w, r, id)) return;
    // The body is read after authorization, so a refused caller gets that refusal even when the
    // body is malformed too.
    auto req = DecodeCreatePresetRequest(r.body);
    if (!req) return writeError(w, 400, "invalid request body");
    // The name is tested first: a request with both fields empty is told "name is required".
    if (req->name.empty()) return writeError(w, 400, "name is required");
    if (req->provider.empty()) return writeError(w, 400, "provider is required");
    auto made = p->store->CreatePreset(r.context, id, *req);
    if (!made) return writePresetError(w, made.error(), "workspace not found");
    writeJSON(w, 201, nlohmann::ordered_json(*made));
  };
  out["ListPresets"] = [p](http::ResponseWriter& w, http::Request& r) {
    std::string id;
    if (!p->workspaceStart(w, r, id)) return;
    auto list = p->store->ListPresets(r.context, id);
    if (!list) return writePresetError(w, list.error(), "workspace not found");
    // Created explicitly as an array, since a default JSON value is null and an empty list would
    // then be sent as null instead of [].
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const Preset& x : *list) arr.push_back(nlohmann::ordered_json(x));
    writeJSON(w, 200, arr);
  };
  out["GetPreset"] = [p](http::ResponseWriter& w, http::Request& r) {
    std::string id;
    if (!p->presetStart(w, r, id)) return;
    auto got = p->store->GetPreset(r.context, id);
    if (!got) return writePresetError(w, got.error(), "preset not found");
    writeJSON(w, 200, nlohmann::ordered_json(*got));
  };
  out["UpdatePreset"] = [p](http::ResponseWriter& w, http::Request& r) {
    std::string id;
    if (!p->presetStart(w, r, id)) return;
    auto req = DecodeUpdatePresetRequest(r.body);
    if (!req) return writeError(w, 400, "invalid request body");
    auto got = p->store->UpdatePreset(r.context, id, *req);
    if (!got) return writePresetError(w, got.error(), "preset not found");
    writeJSON(w, 200, nlohmann::ordered_json(*got));
  };
  out["DeletePreset"] = [p](http::ResponseWriter& w, http::Request& r) {
    std::string id;
    if (!p->presetStart(w, r, id)) return;
    if (auto s = p->store->DeletePreset(r.context, id); !s) {
      return writePresetError(w, s.error(), "preset not found");
    }
    // A 204 response carries no body, so only the header is written.
    w.WriteHeader(204);
  };
  return out;
}

}  // namespace velmora::api
