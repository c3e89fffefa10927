/*
 * Times storage operations, logs the slow ones, and counts the timed writes in progress. For a
 * write, a start record keeps the pool's counters from beforehand; the observation reads them
 * again and logs the differences with a snapshot of the process-wide gauge. Leases raise the
 * gauge's pending count when handed out and lower it once when they end. The observers drop quick
 * cases before building any attributes, so an ordinary operation costs little more than clock and
 * counter reads.
 */
#include "storage/write_pressure.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::storage {
namespace {

using Clock = std::chrono::steady_clock;

// With no pool the keys are left out altogether rather than logged as zeros.
void appendPoolAttrs(std::vector<log::Attr>& attrs, const ConnectionPool* pool) {
  if (!pool) return;
  PoolStats s = pool->Stats();
  attrs.push_back(log::Int("db_max_open_connections", s.max_open_connections));
  attrs.push_back(log::Int("db_open_connections", s.open_connections));
  attrs.push_back(log::Int("db_in_use", s.in_use));
  attrs.push_back(log::Int("db_idle", s.idle));
}

}  // namespace

// ---- gauge ------------------------------------------------------------------

WritePressureLease::WritePressureLease(WritePressureLease&& other) noexcept
    : gauge_(std::exchange(other.gauge_, nullptr)), ended_(other.ended_.exchange(true)) {}

// Ends the write this lease already holds before taking over the other, or that write would stay
// pending for good. The self-check matters because End would otherwise finish the lease's own
// write. Only ended_ is atomic, so a move must not overlap an End on another thread.
WritePressureLease& WritePressureLease::operator=(WritePressureLease&& other) noexcept {
  if (this != &other) {
    End();
    gauge_ = std::exchange(other.gauge_, nullptr);
    ended_.store(other.ended_.exchange(true));
  }
  return *this;
}

void WritePressureLease::End() {
  if (!gauge_) return;
  // The exchange lets exactly one caller see false, so repeated or simultaneous calls lower the
  // count once.
  if (ended_.exchange(true)) return;
  gauge_->end();
}

// The maximum is raised under the same lock as the count, so no snapshot can show pending above
// max. The lease keeps a plain pointer, so the gauge must outlive it.
WritePressureLease WritePressureGauge::BeginWrite() {
  {
    std::lock_guard lock(mu_);
    ++pending_;
    max_ = std::max(max_, pending_);
  }
  return WritePressureLease(this);
}

void WritePressureGauge::end() {
  std::lock_guard lock(mu_);
  if (pending_ > 0) --pending_;
}

// The caller read the pool figures before this lock was taken, so the two sides may differ
// slightly in time. With 3 pending and 1 in use the estimate is 2; with 0 pending and 1 in use,
// the clamp gives 0 instead of -1.
WritePressureSnapshot WritePressureGauge::Snapshot(const PoolStats& write_pool) const {
  std::lock_guard lock(mu_);
  WritePressureSnapshot s;
  s.pending = pending_;
  s.max = max_;
  s.in_use = write_pool.in_use;
  s.queue_depth_estimate = std::max<int64_t>(0, pending_ - write_pool.in_use);
  return s;
}

WritePressureGauge& ProcessWritePressureGauge() {
  // Never deleted, so a lease that ends during static destruction still finds its gauge.
  static WritePressureGauge* gauge = new WritePressureGauge();  // lives as long as the process
  return *gauge;
}

WritePressureLease BeginWrite(WritePressureGauge* gauge) {
  return gauge ? gauge->BeginWrite() : WritePressureLease();
}

WritePressureSnapshot SnapshotOf(const WritePressureGauge* gauge, const PoolStats& write_pool) {
  if (gauge) return gauge->Snapshot(write_pool);
  WritePressureSnapshot s;
  s.in_use = write_pool.in_use;
  return s;
}

// ---- observers --------------------------------------------------------------

int64_t durationMillisCeil(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // Adding one nanosecond less than a millisecond makes the division round up: 50'200'000 ns gives
  // 51, and 1 ns gives 1. Even the shortest wait therefore counts as a positive delta.
  return (d.count() + 999'999) / 1'000'000;
}

RepositoryWriteStart beginRepositoryWrite(const ConnectionPool* db, std::vector<log::Attr> attrs) {
  RepositoryWriteStart s;
  // The clock is read before the statistics, so time spent in Stats counts towards the write.
  s.start = Clock::now();
  if (db) s.stats = db->Stats();
  s.attrs = std::move(attrs);
  return s;
}

void observeRepositoryWrite(const base::Context&, const ConnectionPool* db,
                            std::string_view operation, std::string_view table,
                            const RepositoryWriteStart& start,
                            std::optional<Clock::time_point> now) {
  if (start.start == Clock::time_point{}) return;
  std::chrono::nanoseconds elapsed = now.value_or(Clock::now()) - start.start;
  PoolStats current = db ? db->Stats() : PoolStats{};
  // These counters belong to the whole pool, so waiting by other callers counts too. The clamp
  // covers a start taken with a pool but observed without one, where the difference would be
  // negative.
  int64_t wait_count_delta = std::max<int64_t>(0, current.wait_count - start.stats.wait_count);
  int64_t wait_ms_delta = durationMillisCeil(current.wait_duration - start.stats.wait_duration);
  // Compares the unrounded time, so 49'999'999 ns is not slow by itself although it would be
  // logged as 50 ms.
  bool slow = elapsed >= kSlowSQLThreshold || wait_count_delta > 0 || wait_ms_delta > 0;
  if (!slow) return;

  WritePressureSnapshot snap = ProcessWritePressureGauge().Snapshot(current);
  std::vector<log::Attr> attrs;
  // 10 is the number of fixed attributes pushed below.
  attrs.reserve(10 + start.attrs.size());
  attrs.push_back(log::String("operation", base::TrimSpace(operation)));
  attrs.push_back(log::String("table", base::TrimSpace(table)));
  attrs.push_back(log::Int("duration_ms", durationMillisCeil(elapsed)));
  attrs.push_back(log::Int("db_write_wait_count_delta", wait_count_delta));
  attrs.push_back(log::Int("db_write_wait_duration_ms_delta", wait_ms_delta));
  attrs.push_back(log::Int("db_write_in_use_before", start.stats.in_use));
  attrs.push_back(log::Int("db_write_in_use_after", current.in_use));
  attrs.push_back(log::Int("db_write_pending_count", snap.pending));
  attrs.push_back(log::Int("db_write_queue_depth_estimate", snap.queue_depth_estimate));
  attrs.push_back(log::Int("db_write_pending_max_in_window", snap.max));
  // Copied rather than moved, as the start record is const and may be observed again.
  attrs.insert(attrs.end(), start.attrs.begin(), start.attrs.end());
  log::Default().Info("slow sqlite write operation", std::move(attrs));
}

// Unlike observeRepositoryWrite, this goes by elapsed time alone and ignores waits. The pool
// figures are those at the time of logging, not at the start.
void observeSQLOperation(const base::Context&, const ConnectionPool* pool,
                         std::string_view operation, std::string_view table,
                         Clock::time_point start, std::vector<log::Attr> extra,
                         std::optional<Clock::time_point> now) {
  if (start == Clock::time_point{}) return;
  std::chrono::nanoseconds elapsed = now.value_or(Clock::now()) - start;
  if (elapsed < kSlowSQLThreshold) return;
  std::vector<log::Attr> attrs;
  attrs.push_back(log::String("operation", base::TrimSpace(operation)));
  attrs.push_back(log::String("table", base::TrimSpace(table)));
  attrs.push_back(log::Int("duration_ms", durationMillisCeil(elapsed)));
  appendPoolAttrs(attrs, pool);
  for (log::Attr& a : extra) attrs.push_back(std::move(a));
  log::Default().Info("slow sqlite operation", std::move(attrs));
}

BeginTxObservation observeBeginTx(const base::Context&, const ConnectionPool* db,
                                  std::string_view operation,
                                  const std::function<base::Result<Transaction>()>& begin) {
  Clock::time_point start = Clock::now();
  base::Result<Transaction> tx = begin();
  // Measured straight after begin returns, so neither Stats nor logging adds to the reported time.
  std::chrono::nanoseconds elapsed = Clock::now() - start;
  if (elapsed >= kSlowSQLThreshold) {
    std::vector<log::Attr> attrs;
    attrs.push_back(log::String("operation", base::TrimSpace(operation)));
    appendPoolAttrs(attrs, db);
    // Only the kind of failure is logged; the error itself stays in tx for the caller. tx is moved
    // out only after this check.
    if (!tx) {
      attrs.push_back(log::String("result", "error"));
      attrs.push_back(log::String("error_kind", "begin_tx"));
    } else {
      attrs.push_back(log::String("result", "ok"));
    }
    attrs.push_back(log::Int("duration_ms", durationMillisCeil(elapsed)));
    log::Default().Info("slow sqlite begin tx", std::move(attrs));
  }
  return BeginTxObservation{std::move(tx), elapsed};
}

// Counts top-level entries only, so [1, {"n":2}] gives 2. Text that does not parse gives 0 like an
// empty array, with no error reported.
int64_t attachmentMetadataCount(std::string_view attachments) {
  std::string_view text = base::TrimSpace(attachments);
  if (text.empty()) return 0;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_array()) return 0;
  return static_cast<int64_t>(parsed->size());
}

}  // namespace velmora::storage
