/*
 * Attaches SQLite constraint codes to errors and finds them again. SQLiteCodedError makes a fixed
 * sentinel the cause of the new error, and SQLiteErrorCode looks for that sentinel in an error's
 * chain, so both rely on the one table in codeSentinels. The three is... tests ignore these codes
 * and look only at the message text.
 */
#include "storage/errors.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace velmora::storage {

// The header spells these codes as numbers and does not include sqlite3.h; a value that differs
// from the library's stops the build here.
static_assert(kSQLiteConstraintCheck == SQLITE_CONSTRAINT_CHECK);
static_assert(kSQLiteConstraintForeignKey == SQLITE_CONSTRAINT_FOREIGNKEY);
static_assert(kSQLiteConstraintNotNull == SQLITE_CONSTRAINT_NOTNULL);
static_assert(kSQLiteConstraintPrimaryKey == SQLITE_CONSTRAINT_PRIMARYKEY);
static_assert(kSQLiteConstraintUnique == SQLITE_CONSTRAINT_UNIQUE);

namespace {

// One identity per constraint code: an error's chain holding one of them
// says which code it carries.
struct CodeSentinel {
  int code;
  base::Error sentinel;
};

const std::vector<CodeSentinel>& codeSentinels() {
  static const std::vector<CodeSentinel> table = [] {
    // An extended code holds the primary code in its low byte: UNIQUE is 2067 = 8 * 256 + 19, and
    // 19 is SQLITE_CONSTRAINT itself.
    const int codes[] = {SQLITE_CONSTRAINT,
                         SQLITE_CONSTRAINT_CHECK,
                         SQLITE_CONSTRAINT_COMMITHOOK,
                         SQLITE_CONSTRAINT_FOREIGNKEY,
                         SQLITE_CONSTRAINT_FUNCTION,
                         SQLITE_CONSTRAINT_NOTNULL,
                         SQLITE_CONSTRAINT_PRIMARYKEY,
                         SQLITE_CONSTRAINT_TRIGGER,
                         SQLITE_CONSTRAINT_UNIQUE,
                         SQLITE_CONSTRAINT_VTAB,
                         SQLITE_CONSTRAINT_ROWID,
                         SQLITE_CONSTRAINT_PINNED,
                         SQLITE_CONSTRAINT_DATATYPE};
    std::vector<CodeSentinel> out;
    for (int code : codes) {
      out.push_back(
          CodeSentinel{code, base::Error::New("sqlite result code " + std::to_string(code))});
    }
    return out;
  }();
  return table;
}

}  // namespace

int SQLiteErrorCode(const base::Error& err) {
  for (const auto& entry : codeSentinels()) {
    if (base::Is(err, entry.sentinel)) return entry.code;
  }
  // Zero cannot be mistaken for a table entry, as it is SQLITE_OK.
  return 0;
}

base::Error SQLiteCodedError(int code, std::string message) {
  for (const auto& entry : codeSentinels()) {
    if (entry.code == code) return base::Error::WithCause(std::move(message), entry.sentinel);
  }
  return base::Error::New(std::move(message));
}

bool isUniqueConstraintError(const base::Error& err) {
  return err.message().find("UNIQUE constraint failed") != std::string::npos;
}

bool isForeignKeyConstraintError(const base::Error& err) {
  return err.message().find("FOREIGN KEY constraint failed") != std::string::npos;
}

bool isBusyError(const base::Error& err) {
  std::string lower = err.message();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("database is locked") != std::string::npos ||
         lower.find("sqlite_busy") != std::string::npos;
}

}  // namespace velmora::storage
