// Internal helpers shared by the conversation record repositories (chats,
// messages, attachments, tags, git activity, review comments): the pool check
// of their constructors, the timed-write wrapper, the size limit of an IN
// list, and the sortable key of storage-clock time text.
//
//   auto r = timedWrite(ctx, db_.get(), "storage.chats.touch_updated_at", "chats", {},
//                       [&] { return db_->Exec(ctx, sql, {at, id}); });
//
// Not part of the storage package's public surface; include it only from .cc files.
// Thread-safety: pure functions (timedWrite is as thread-safe as its callback).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log/log.h"
#include "storage/pool.h"
#include "storage/write_pressure.h"

namespace velmora::storage::chat_internal {

using storage::requirePools;

// Runs `fn` as one timed write: start time and pool statistics first, then the
// gauge, the write, the slow-write observation, and only then the gauge is
// left, so the logged pending count includes this write.
template <typename F>
auto timedWrite(const base::Context& ctx, ConnectionPool* db, std::string_view operation,
                std::string_view table, std::vector<log::Attr> attrs, F&& fn) {
  RepositoryWriteStart start = beginRepositoryWrite(db, std::move(attrs));
  WritePressureLease lease = ProcessWritePressureGauge().BeginWrite();
  auto result = std::forward<F>(fn)();
  observeRepositoryWrite(ctx, db, operation, table, start);
  lease.End();
  return result;
}

// Well below SQLite's limit of 999 bound variables per statement.
inline constexpr size_t kMaxInListIDs = 500;

// Storage-clock times drop trailing fraction zeros, so within one second their
// text does not sort as time ("...:05Z" sorts after "...:05.1Z"). This key pads
// the fraction to nine digits: "2025-01-02T03:04:05.1Z" -> "2025-01-02T03:04:05100000000".
// It assumes the UTC "Z" form this storage writes.
inline std::string sortableTimeKey(std::string_view t) {
  std::string key(t.substr(0, 19));
  std::string frac;
  if (t.size() > 20 && t[19] == '.') {
    frac = std::string(t.substr(20, t.size() - 21));  // between "." and the trailing "Z"
  }
  frac.resize(9, '0');
  return key + frac.substr(0, 9);
}

// The same key in SQL, for a column holding such text.
#define VM_SORTABLE_TIME_SQL(col)                            \
  "(substr(" col ", 1, 19) || substr((CASE WHEN substr(" col \
  ", 20, 1) = '.' THEN "                                     \
  "substr(" col ", 21, length(" col ") - 21) ELSE '' END) || '000000000', 1, 9))"

}  // namespace velmora::storage::chat_internal
