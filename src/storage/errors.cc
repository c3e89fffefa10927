#include "storage/errors.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace velmora::storage {

bool isUniqueConstraintError(const base::Error& err) {
  return err.message().find("UNIQUE constraint failed") != std::string::npos;
}

bool isForeignKeyConstraintError(const base::Error& err) {
  return err.message().find("FOREIGN KEY constraint failed") != std::string::npos;
}

bool isBusyError(const base::Error& err) {
  std::string lower = err.message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("database is locked") != std::string::npos ||
         lower.find("sqlite_busy") != std::string::npos;
}

}  // namespace velmora::storage
