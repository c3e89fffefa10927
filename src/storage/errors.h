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

#include "base/error.h"

namespace velmora::storage {

// A lookup found no row, or a single-row update or delete touched none.
inline const base::Error ErrNotFound = base::Error::New("not found");
// A write broke a unique key (repositories map UNIQUE failures to it).
inline const base::Error ErrDuplicateKey = base::Error::New("duplicate key");
// A write broke a foreign key.
inline const base::Error ErrForeignKey = base::Error::New("foreign key constraint failed");

// True when the error text contains "UNIQUE constraint failed".
bool isUniqueConstraintError(const base::Error& err);
// True when the error text contains "FOREIGN KEY constraint failed".
bool isForeignKeyConstraintError(const base::Error& err);
// True when the lower-cased error text contains "database is locked" or "sqlite_busy".
bool isBusyError(const base::Error& err);

}  // namespace velmora::storage
