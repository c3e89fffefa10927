// SQLiteStore: the API store over the server's SQLite database (driver "sqlite").
//
// Opening it opens the database service (one writer, a read pool) and applies
// the schema migrations; Close closes the database once.
//
// Thread-safety: safe for concurrent use by every task of the server.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/store_interface/store.h"

namespace velmora::storage {
class DatabaseService;
}

namespace velmora::api {

class SQLiteStore : public store_interface::Store {
 public:
  // Opens the database at `db_path` ("" selects the default path resolution).
  static base::Result<std::unique_ptr<SQLiteStore>> Open(const std::string& db_path);
  ~SQLiteStore() override;

  // Closes the database; later calls do nothing and succeed.
  base::Status Close() override;
  const char* Driver() const override { return "sqlite"; }

  storage::DatabaseService& Database() { return *db_; }

 private:
  explicit SQLiteStore(std::unique_ptr<storage::DatabaseService> db);

  std::mutex close_mu_;
  bool closed_ = false;
  std::unique_ptr<storage::DatabaseService> db_;
};

}  // namespace velmora::api
