/*
 * Opens a database service into a store that is its sole owner and closes it once, from Close or
 * the destructor; a failed close is not retried, and later calls simply succeed.
 */
#include "api/sqlite_store.h"

#include "storage/database_service.h"

namespace velmora::api {

SQLiteStore::SQLiteStore(std::unique_ptr<storage::DatabaseService> db) : db_(std::move(db)) {}

SQLiteStore::~SQLiteStore() { (void)Close(); }

base::Result<std::unique_ptr<SQLiteStore>> SQLiteStore::Open(const std::string& db_path) {
  auto db = storage::NewDatabaseService(db_path);
  if (!db) return base::Fail(db.error());
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(*db)));
}

base::Status SQLiteStore::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  return db_->Close();
}

}  // namespace velmora::api
