// The sentinels every repository answers with, whatever its driver.
//
// A caller tests for them after any amount of wrapping; the SQLite
// repositories map their constraint failures onto them (storage/errors.h
// adds that classification, which only the SQL side needs).
//
//   if (base::Is(err, persistence::ErrNotFound)) return NotFound(w);
//
// Thread-safety: the sentinels are immutable.
#pragma once

#include "base/error.h"

namespace velmora::persistence {

// A lookup found no row, or a single-row update or delete touched none.
inline const base::Error ErrNotFound = base::Error::New("not found");
// A write broke a unique key (repositories map UNIQUE failures to it).
inline const base::Error ErrDuplicateKey = base::Error::New("duplicate key");
// A write broke a foreign key.
inline const base::Error ErrForeignKey = base::Error::New("foreign key constraint failed");

}  // namespace velmora::persistence
