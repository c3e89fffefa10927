// Internal to the SQLite store's chat files: converting stored chat rows to
// the API chat records, and the storage-to-API not-found mapping.
//
//   ChatMeta meta = chat_rows::storageChatToMeta(row);
//   return base::Fail(chat_rows::mapNotFound(err));
//
// Not part of the api package's surface; include it only from sqlite_store_*.cc.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "api/store/records.h"
#include "base/error.h"
#include "storage/chat_repository.h"

namespace velmora::api::chat_rows {

// A stored optional time: present only when non-blank, parsable and not the
// zero time.
std::optional<api::Time> parseOptionalChatTime(const std::optional<std::string>& text);

// The chat row as ChatMeta (kind normalised, unparsable times zero).
api::ChatMeta storageChatToMeta(const storage::Chat& row);

// The summary fields a chat row gives (no fork count, tags, topology, mode).
api::ChatSummary summaryFromRow(const storage::Chat& row);

// The storage not-found error becomes the API one; others pass unchanged.
base::Error mapNotFound(const base::Error& err);

}  // namespace velmora::api::chat_rows
