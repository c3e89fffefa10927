// The scheduler's four tables (scheduled tasks, their runs and leases, and
// automation definitions) as records of the two pools. The SQLite store
// builds them and hands them to the scheduler wiring; nothing in this
// system runs an operation on them yet, so they carry the pools only.
//
//   storage::TaskRepository tasks(svc.db(), svc.rdb());
//
// Thread-safety: immutable after construction.
#pragma once

#include <memory>

#include "storage/pool.h"

namespace velmora::storage {

// The two pools of one scheduler table; both are required.
class SchedulerTableRepository {
 public:
  SchedulerTableRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb,
                           const char* ctor)
      : db_(std::move(db)), rdb_(std::move(rdb)) {
    requirePools(db_, rdb_, ctor);
  }
  const std::shared_ptr<ConnectionPool>& db() const { return db_; }
  const std::shared_ptr<ConnectionPool>& rdb() const { return rdb_; }

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

class TaskRepository final : public SchedulerTableRepository {
 public:
  TaskRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb)
      : SchedulerTableRepository(std::move(db), std::move(rdb), "NewTaskRepository") {}
};

class TaskRunRepository final : public SchedulerTableRepository {
 public:
  TaskRunRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb)
      : SchedulerTableRepository(std::move(db), std::move(rdb), "NewTaskRunRepository") {}
};

class TaskLeaseRepository final : public SchedulerTableRepository {
 public:
  TaskLeaseRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb)
      : SchedulerTableRepository(std::move(db), std::move(rdb), "NewTaskLeaseRepository") {}
};

class AutomationRepository final : public SchedulerTableRepository {
 public:
  AutomationRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb)
      : SchedulerTableRepository(std::move(db), std::move(rdb), "NewAutomationRepository") {}
};

}  // namespace velmora::storage
