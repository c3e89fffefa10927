// GET /api/telemetry/legacy-activity: the caller's own activity snapshot of
// the local database (messages written to agents lately, over how many
// chats and projects), computed by the store and only served here.
//
//   handlers["LegacyActivityHandler.Get"] =
//       LegacyActivityHandler(ports.legacy_activity, store, logger);
//
// Thread-safety: read-only; the capability belongs to `owner`.
#pragma once

#include <memory>

#include "api/store/legacy_activity_records.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "base/log/log.h"

namespace velmora::api {

// A null capability answers 503 "local database activity unavailable".
http::Handler LegacyActivityHandler(LegacyActivityStore* capability, std::shared_ptr<Store> owner,
                                    log::Logger logger = log::Default());

}  // namespace velmora::api
