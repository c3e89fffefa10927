// POST /api/llm/registry/check-updates: asks the model catalog to check the
// catalog service now ({"force": true}) or only when its last check is stale,
// and answers the check result.
//
//   handlers["LLMRegistryHandler.CheckRegistryUpdates"] = LLMRegistryCheckHandler(catalog);
//
// Thread-safety: the handler is safe for concurrent use; the catalog lets one
// check run and answers the others "check already in progress".
#pragma once

#include <memory>

#include "base/http/handler.h"
#include "providers/llm/catalog.h"

namespace velmora::api {

// Without a catalog every request gets plain 503 "LLM model registry refresh
// not available"; a body that is neither empty nor {"force": bool} gets
// plain 400 "invalid request body".
http::Handler LLMRegistryCheckHandler(std::shared_ptr<llm::ModelCatalog> catalog);

}  // namespace velmora::api
