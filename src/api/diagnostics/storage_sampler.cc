#include "api/diagnostics/storage_sampler.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"

namespace velmora::api {

void to_json(nlohmann::ordered_json& j, const DiagnosticsPoolStats& v) {
  j = nlohmann::ordered_json{{"max_open_connections", v.max_open_connections},
                             {"open_connections", v.open_connections},
                             {"in_use", v.in_use},
                             {"idle", v.idle},
                             {"wait_count", v.wait_count},
                             {"wait_duration_ms", v.wait_duration_ms}};
}

void to_json(nlohmann::ordered_json& j, const DiagnosticsStorageTable& v) {
  j = nlohmann::ordered_json{
      {"name", v.name}, {"row_count", v.row_count}, {"size_bytes", v.size_bytes}};
}

void to_json(nlohmann::ordered_json& j, const DiagnosticsStorageChat& v) {
  j = nlohmann::ordered_json{
      {"chat_id", v.chat_id}, {"workspace_id", v.workspace_id},   {"session_id", v.session_id},
      {"title", v.title},     {"message_count", v.message_count}, {"total_bytes", v.total_bytes}};
}

void to_json(nlohmann::ordered_json& j, const DiagnosticsRuntimeEventCleanup& v) {
  j = nlohmann::ordered_json{{"available", v.available},
                             {"high_volume_runtime_events", v.high_volume_runtime_events},
                             {"server_internal_outbox_rows", v.server_internal_outbox_rows},
                             {"orphan_payload_refs", v.orphan_payload_refs},
                             {"orphan_payload_blobs", v.orphan_payload_blobs},
                             {"orphan_payload_indexes", v.orphan_payload_indexes},
                             {"orphan_payload_blob_bytes", v.orphan_payload_blob_bytes}};
}

void to_json(nlohmann::ordered_json& j, const DiagnosticsStorage& v) {
  j = nlohmann::ordered_json::object();
  j["available"] = v.available;
  if (!v.database_path.empty()) j["database_path"] = v.database_path;
  j["database_file_bytes"] = v.database_file_bytes;
  j["wal_file_bytes"] = v.wal_file_bytes;
  j["write_pool"] = v.write_pool;
  j["read_pool"] = v.read_pool;
  j["tables"] = nlohmann::ordered_json::array();
  for (const auto& t : v.tables) j["tables"].push_back(t);
  j["heaviest_chats"] = nlohmann::ordered_json::array();
  for (const auto& c : v.heaviest_chats) j["heaviest_chats"].push_back(c);
  j["runtime_event_cleanup"] = v.runtime_event_cleanup;
}

namespace {

// A collection reads every table and every message. Run back to back on a
// busy database it would hold a read snapshot nearly all the time, so the
// write-ahead log could not be checkpointed to its end and restarted, and
// every commit would then checkpoint inline. So it pauses after each step as
// long as the step took: it uses at most about half a core, and the log gets
// its turn in between. The cap keeps a slow database from doubling a long
// wait for the first snapshot without bound.
constexpr std::chrono::milliseconds kMaxStepPause{500};

// The chats the section lists, heaviest first.
constexpr int kHeaviestChats = 20;

class StepPacer {
 public:
  void Pause() {
    auto spent = std::chrono::steady_clock::now() - started_;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(spent, kMaxStepPause));
    started_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

int64_t fileBytes(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

DiagnosticsPoolStats poolStats(const persistence::PoolStats& s) {
  return {.max_open_connections = s.max_open_connections,
          .open_connections = s.open_connections,
          .in_use = s.in_use,
          .idle = s.idle,
          .wait_count = s.wait_count,
          .wait_duration_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(s.wait_duration).count()};
}

}  // namespace

DiagnosticsStorage CollectDiagnosticsStorage(persistence::DatabaseDiagnostics* db,
                                             const std::function<void()>& on_connection) {
  DiagnosticsStorage out;
  if (db == nullptr) return out;
  out.available = true;
  out.database_path = db->DatabasePath();
  // Never the request's context: a caller hanging up must not cut a
  // collection other readers wait for.
  base::Context ctx = base::Context::Background();
  {
    // The read pool, not the write connection: the statistics touch every
    // table and would stall turn persistence every refresh.
    StepPacer pacer;
    // The in-memory database reads on its one connection, the writer's:
    // pausing while holding it would stall writes instead of making room.
    const bool pace = !db->ReadsOnWriteConnection();
    auto contents = db->ReadContents(
        ctx, kHeaviestChats,
        [&] {
          if (on_connection) on_connection();
          pacer = StepPacer();  // the first step starts once the connection is held
        },
        [&] {
          if (pace) pacer.Pause();
        });
    if (contents) {
      for (auto& t : contents->tables) {
        out.tables.push_back(
            {.name = std::move(t.name), .row_count = t.row_count, .size_bytes = t.size_bytes});
      }
      for (auto& c : contents->heaviest_chats) {
        out.heaviest_chats.push_back({.chat_id = std::move(c.chat_id),
                                      .workspace_id = std::move(c.workspace_id),
                                      .session_id = std::move(c.session_id),
                                      .title = std::move(c.title),
                                      .message_count = c.message_count,
                                      .total_bytes = c.total_bytes});
      }
      if (const auto& plan = contents->runtime_event_cleanup) {
        out.runtime_event_cleanup = {
            .available = true,
            .high_volume_runtime_events = plan->high_volume_runtime_events,
            .server_internal_outbox_rows = plan->server_internal_outbox_rows,
            .orphan_payload_refs = plan->orphan_payload_refs,
            .orphan_payload_blobs = plan->orphan_payload_blobs,
            .orphan_payload_indexes = plan->orphan_payload_indexes,
            .orphan_payload_blob_bytes = plan->orphan_payload_blob_bytes};
      }
    }
  }
  out.database_file_bytes = fileBytes(out.database_path);
  out.wal_file_bytes = fileBytes(out.database_path.empty() ? "" : out.database_path + "-wal");
  out.write_pool = poolStats(db->WritePoolStats());
  out.read_pool = poolStats(db->ReadPoolStats());
  return out;
}

DiagnosticsStorageSampler::DiagnosticsStorageSampler(Options options)
    : options_([&] {
        if (options.interval <= std::chrono::nanoseconds::zero()) {
          options.interval = std::chrono::seconds(5);
        }
        if (options.idle_ttl <= std::chrono::nanoseconds::zero()) {
          options.idle_ttl = std::chrono::seconds(15);
        }
        return std::move(options);
      }()) {}

DiagnosticsStorageSampler::~DiagnosticsStorageSampler() { Close(); }

std::chrono::steady_clock::time_point DiagnosticsStorageSampler::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void DiagnosticsStorageSampler::startBackgroundLocked() {
  running_ = true;
  tasks_.Go("diag-storage", [this](std::stop_token) {
    std::unique_lock l(mu_);
    while (true) {
      close_cv_.wait_for(l, options_.interval, [&] { return closed_; });
      if (closed_ || !options_.collect ||
          (last_access_ != std::chrono::steady_clock::time_point{} &&
           now() - last_access_ >= options_.idle_ttl)) {
        running_ = false;
        return;
      }
      if (collecting_) continue;
      collecting_ = true;
      l.unlock();
      DiagnosticsStorage s = options_.collect();
      store(std::move(s));
      l.lock();
    }
  });
}

void DiagnosticsStorageSampler::store(DiagnosticsStorage s) {
  std::lock_guard l(mu_);
  snapshot_ = std::move(s);
  collected_ = true;
  collecting_ = false;
  cv_.notify_all();
}

DiagnosticsStorage DiagnosticsStorageSampler::Snapshot() {
  bool collect = false;
  DiagnosticsStorage copy;
  {
    std::unique_lock l(mu_);
    if (!closed_) {
      last_access_ = now();
      if (options_.collect && !running_) startBackgroundLocked();
    }
    if (options_.collect && !collected_ && !collecting_) {
      collecting_ = true;
      collect = true;
    }
    // Close releases a waiter even while the first collection is still under
    // way: a hung database must not hold shutdown or the requests behind it.
    if (!collect) cv_.wait(l, [&] { return collected_ || !collecting_ || closed_; });
    copy = snapshot_;
  }
  if (collect) {
    store(options_.collect());
    std::lock_guard l(mu_);
    copy = snapshot_;
  }
  return copy;
}

void DiagnosticsStorageSampler::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    close_cv_.notify_all();
  }
  tasks_.Join();
}

bool DiagnosticsStorageSampler::BackgroundRunning() {
  std::lock_guard l(mu_);
  return running_;
}

}  // namespace velmora::api
