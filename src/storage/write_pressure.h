// Timing of the busiest writes, and the process-wide write-pressure gauge.
//
// Every write of the process goes through the single write connection, so a
// slow write is usually a queue behind it. The observers below log a write,
// a transaction step or a transaction begin only when it was slow (50 ms or
// more) or waited for the writer, together with the write pool's statistics
// and the number of timed writes in progress. Nothing is logged otherwise and
// nothing here ever changes the caller's result.
//
//   RepositoryWriteStart start = beginRepositoryWrite(db.get());
//   WritePressureLease lease = ProcessWritePressureGauge().BeginWrite();
//   auto result = db->Exec(ctx, "UPDATE chats SET title = ? WHERE id = ?", {title, id});
//   observeRepositoryWrite(ctx, db.get(), "storage.chats.update_title", "chats", start);
//   lease.End();  // after the observation, so the logged count includes this write
//
// Thread-safety: the gauge is thread-safe; a lease belongs to one write but
// End may be called from any thread, any number of times. The observers are
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "storage/pool.h"

namespace velmora::storage {

// A write or step taking at least this long is logged.
inline constexpr std::chrono::milliseconds kSlowSQLThreshold{50};

class WritePressureGauge;

// One timed write in progress. Ends once: End, or destruction, whichever comes
// first; an empty lease (no gauge) does nothing. Move-only.
class WritePressureLease {
 public:
  WritePressureLease() = default;
  WritePressureLease(WritePressureLease&& other) noexcept;
  WritePressureLease& operator=(WritePressureLease&& other) noexcept;
  ~WritePressureLease() { End(); }

  void End();

 private:
  friend class WritePressureGauge;
  explicit WritePressureLease(WritePressureGauge* gauge) : gauge_(gauge) {}
  WritePressureGauge* gauge_ = nullptr;
  std::atomic<bool> ended_{false};
};

// The four values a snapshot of the gauge gives.
struct WritePressureSnapshot {
  int64_t pending = 0;
  int64_t queue_depth_estimate = 0;  // pending minus the writer's connections in use, >= 0
  int64_t max = 0;                   // highest pending since the process started
  int64_t in_use = 0;                // as given
};

// Counts the timed writes in progress. Thread-safe.
class WritePressureGauge {
 public:
  WritePressureLease BeginWrite();
  WritePressureSnapshot Snapshot(const PoolStats& write_pool) const;

 private:
  friend class WritePressureLease;
  void end();

  mutable std::mutex mu_;
  int64_t pending_ = 0;
  int64_t max_ = 0;
};

// The one gauge of the process, shared by every repository.
WritePressureGauge& ProcessWritePressureGauge();

// BeginWrite on `gauge`, or an empty lease when it is null.
WritePressureLease BeginWrite(WritePressureGauge* gauge);
// Snapshot of `gauge`, or zeros with the given in-use count when it is null.
WritePressureSnapshot SnapshotOf(const WritePressureGauge* gauge, const PoolStats& write_pool);

// The start record of a timed write. A default start time (the clock's zero)
// means "not started" and makes the observation log nothing.
struct RepositoryWriteStart {
  std::chrono::steady_clock::time_point start{};
  PoolStats stats;
  std::vector<log::Attr> attrs;  // the caller's extra attributes, logged last
};

// Takes the start time and the write pool's statistics (zeros without a pool).
RepositoryWriteStart beginRepositoryWrite(const ConnectionPool* db,
                                          std::vector<log::Attr> attrs = {});

// Logs INFO "slow sqlite write operation" when the write took 50 ms or more or
// any caller waited for the write pool meanwhile. `now` is for tests.
void observeRepositoryWrite(
    const base::Context& ctx, const ConnectionPool* db, std::string_view operation,
    std::string_view table, const RepositoryWriteStart& start,
    std::optional<std::chrono::steady_clock::time_point> now = std::nullopt);

// Logs INFO "slow sqlite operation" for one step that took 50 ms or more.
void observeSQLOperation(const base::Context& ctx, const ConnectionPool* pool,
                         std::string_view operation, std::string_view table,
                         std::chrono::steady_clock::time_point start,
                         std::vector<log::Attr> attrs = {},
                         std::optional<std::chrono::steady_clock::time_point> now = std::nullopt);

// The outcome of a timed begin: the begin's own result, untouched.
struct BeginTxObservation {
  base::Result<Transaction> tx;
  std::chrono::nanoseconds elapsed{0};
};

// Runs `begin`, and logs INFO "slow sqlite begin tx" when it took 50 ms or more.
BeginTxObservation observeBeginTx(const base::Context& ctx, const ConnectionPool* db,
                                  std::string_view operation,
                                  const std::function<base::Result<Transaction>()>& begin);

// A duration in whole milliseconds rounded up; 0 when not positive.
int64_t durationMillisCeil(std::chrono::nanoseconds d);

// The number of entries of a message's attachments text when it is a JSON
// array; 0 for blank text or anything else. Pass "" for no message.
int64_t attachmentMetadataCount(std::string_view attachments);

}  // namespace velmora::storage
