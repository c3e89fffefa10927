// The storage section of the diagnostics snapshot and the sampler that keeps
// it: the first reader collects, readers meanwhile wait for that result, and
// later readers get the stored copy at once while a background task
// refreshes it every interval until nobody has read for a while.
//
//   DiagnosticsStorageSampler sampler({.collect = [db] { return
//       CollectDiagnosticsStorage(db); }});
//   DiagnosticsStorage s = sampler.Snapshot();
//   sampler.Close();
//
// Thread-safety: thread-safe; one mutex guards the sampler, collections run
// outside it and at most one runs at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "persistence/database_statistics.h"

namespace velmora::api {

struct DiagnosticsPoolStats {
  int max_open_connections = 0;
  int open_connections = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  int64_t wait_duration_ms = 0;
};

struct DiagnosticsStorageTable {
  std::string name;
  int64_t row_count = 0;
  int64_t size_bytes = 0;
};

struct DiagnosticsStorageChat {
  std::string chat_id;
  std::string workspace_id;
  std::string session_id;
  std::string title;
  int64_t message_count = 0;
  int64_t total_bytes = 0;
};

struct DiagnosticsRuntimeEventCleanup {
  bool available = false;
  int64_t high_volume_runtime_events = 0;
  int64_t server_internal_outbox_rows = 0;
  int64_t orphan_payload_refs = 0;
  int64_t orphan_payload_blobs = 0;
  int64_t orphan_payload_indexes = 0;
  int64_t orphan_payload_blob_bytes = 0;
};

struct DiagnosticsStorage {
  bool available = false;
  std::string database_path;  // omitted when empty
  int64_t database_file_bytes = 0;
  int64_t wal_file_bytes = 0;
  DiagnosticsPoolStats write_pool;
  DiagnosticsPoolStats read_pool;
  std::vector<DiagnosticsStorageTable> tables;  // size descending, then name
  std::vector<DiagnosticsStorageChat> heaviest_chats;
  DiagnosticsRuntimeEventCleanup runtime_event_cleanup;
};
void to_json(nlohmann::ordered_json& j, const DiagnosticsPoolStats& v);
void to_json(nlohmann::ordered_json& j, const DiagnosticsStorageTable& v);
void to_json(nlohmann::ordered_json& j, const DiagnosticsStorageChat& v);
void to_json(nlohmann::ordered_json& j, const DiagnosticsRuntimeEventCleanup& v);
void to_json(nlohmann::ordered_json& j, const DiagnosticsStorage& v);

// The storage section of the database behind `db`; `available` false with
// empty lists when `db` is null. Every query runs on a read-pool connection
// (so a collection never holds up writers) with a context of its own, never
// the request's, and each its own snapshot. Between its steps the collection
// pauses as long as the step took (at most half a second), so collections
// run back to back leave the database to its writers half the time. Query
// failures become empty lists and zeros.
// `on_connection` runs once the collection holds its connection (tests use it
// to act while a collection is under way).
DiagnosticsStorage CollectDiagnosticsStorage(persistence::DatabaseDiagnostics* db,
                                             const std::function<void()>& on_connection = {});

class DiagnosticsStorageSampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::function<DiagnosticsStorage()> collect;  // none: every snapshot is the zero value
    std::chrono::nanoseconds interval{0};         // 0 or less: 5 s
    std::chrono::nanoseconds idle_ttl{0};         // 0 or less: 15 s
    Clock now;                                    // null: the steady clock
  };

  explicit DiagnosticsStorageSampler(Options options);
  ~DiagnosticsStorageSampler();
  DiagnosticsStorageSampler(const DiagnosticsStorageSampler&) = delete;
  DiagnosticsStorageSampler& operator=(const DiagnosticsStorageSampler&) = delete;

  // A copy of the stored section; the first reader collects it and readers
  // arriving meanwhile wait for that collection.
  DiagnosticsStorage Snapshot();
  // Ends the background refresh and releases waiters; idempotent. Readers
  // still get the stored copy afterwards.
  void Close();

  // Whether the background refresh task exists now (for tests).
  bool BackgroundRunning();

 private:
  void startBackgroundLocked();
  void store(DiagnosticsStorage s);
  std::chrono::steady_clock::time_point now() const;

  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;        // readers waiting for the first snapshot
  std::condition_variable close_cv_;  // the background task's close signal
  DiagnosticsStorage snapshot_;
  std::chrono::steady_clock::time_point last_access_{};
  bool collected_ = false;
  bool collecting_ = false;
  bool running_ = false;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace velmora::api
