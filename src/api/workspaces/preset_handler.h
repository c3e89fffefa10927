// The preset endpoints: create and list within a workspace, read, update
// and delete one preset. Names are unique within a workspace (409).
//
//   for (auto& [name, h] : api::PresetHandlers(store)) handlers["PresetHandler." + name] = h;
//
// Thread-safety: stateless; safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/store/store.h"
#include "base/http/handler.h"

namespace velmora::api {

// Operation name → endpoint, for "PresetHandler.<name>".
std::map<std::string, http::Handler> PresetHandlers(std::shared_ptr<api::Store> store);

}  // namespace velmora::api
