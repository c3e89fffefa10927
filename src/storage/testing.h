// Test support: a migrated database in a fresh temporary file.
//
//   storage::testing::TempDatabase tdb;        // fails the test on error
//   WorkspaceRepository repo(tdb.db(), tdb.rdb());
//
// The file lives in its own temporary folder, removed with the object. Use a
// file (not ":memory:") where the behaviour depends on the real pools: one
// writer and separate readers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/database_service.h"

namespace velmora::storage::testing {

class TempDatabase {
 public:
  TempDatabase() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-db-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    auto svc = NewDatabaseService((dir_ / "test.db").string());
    if (!svc) {
      ADD_FAILURE() << "open test database: " << svc.error().message();
      return;
    }
    svc_ = std::move(*svc);
  }
  ~TempDatabase() {
    if (svc_) (void)svc_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  DatabaseService& service() { return *svc_; }
  const std::shared_ptr<ConnectionPool>& db() const { return svc_->db(); }
  const std::shared_ptr<ConnectionPool>& rdb() const { return svc_->rdb(); }
  std::string path() const { return (dir_ / "test.db").string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<DatabaseService> svc_;
};

}  // namespace velmora::storage::testing
