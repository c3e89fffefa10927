// Shared storage errors and the classification of SQLite failures.
//
// Every repository returns the same three sentinels so callers can test for
// them after any amount of wrapping, and tells SQLite's failures apart by the
// text of their message (the driver gives us nothing sturdier to go on).
//
//   if (!row) return base::Fail(base::Wrap(storage::ErrNotFound, "setting.Get({})", key));
//   if (storage::isUniqueConstraintError(err)) return base::Fail(storage::ErrDuplicateKey);
//   if (base::Is(err, storage::ErrNotFound)) { ... }
//
// Thread-safety: the sentinels are immutable; the tests are pure functions.
#pragma once

#include <string>

#include "base/error.h"
#include "persistence/errors.h"

namespace velmora::storage {

// The sentinels are the persisted records' own (persistence/errors.h), so a
// caller that never sees SQL tests for the same values.
using persistence::ErrDuplicateKey;
using persistence::ErrForeignKey;
using persistence::ErrNotFound;

// True when the error text contains "UNIQUE constraint failed".
bool isUniqueConstraintError(const base::Error& err);
// True when the error text contains "FOREIGN KEY constraint failed".
bool isForeignKeyConstraintError(const base::Error& err);
// The SQLite extended result code a failure of the SQLite layer carries
// (SQLITE_CONSTRAINT_UNIQUE and so on), found through any wrapping; 0 when
// the error carries none.
int SQLiteErrorCode(const base::Error& err);

// Extended result codes of the constraint family (SQLite's own values).
inline constexpr int kSQLiteConstraintCheck = 275;
inline constexpr int kSQLiteConstraintForeignKey = 787;
inline constexpr int kSQLiteConstraintNotNull = 1299;
inline constexpr int kSQLiteConstraintPrimaryKey = 1555;
inline constexpr int kSQLiteConstraintUnique = 2067;

// An error with `message` as its text that carries `code` (see above); only
// codes of the constraint family are kept, others give a plain error.
base::Error SQLiteCodedError(int code, std::string message);

// True when the lower-cased error text contains "database is locked" or "sqlite_busy".
bool isBusyError(const base::Error& err);

}  // namespace velmora::storage
