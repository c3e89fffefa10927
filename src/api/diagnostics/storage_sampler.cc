#include "api/diagnostics/storage_sampler.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "storage/database_service.h"
#include "storage/pool.h"
#include "storage/runtime_event_cleanup.h"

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

std::string quoteDiagnosticsIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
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

// Turns the connection's memory-mapped reads off for the collection and back
// to what they were afterwards. A connection that finds the database changed
// since its last read drops its whole mapping and faults the pages back in;
// the collection reads every page after nearly every commit, and those
// unmaps and faults contend on the process's one memory map with every other
// thread, the writer's own reads included. Plain reads go to the file cache
// instead.
class PlainReads {
 public:
  explicit PlainReads(storage::Executor& ex) : ex_(ex) {
    auto st = ex_.Query("PRAGMA mmap_size");
    if (!st) return;
    auto row = st->Step();
    if (!row || !*row) return;
    const int64_t size = st->Int64(0);
    st = base::Fail(base::Error::New(""));  // the statement ends before the setting changes
    if (size > 0 && ex_.ExecScript("PRAGMA mmap_size = 0")) restore_ = size;
  }
  ~PlainReads() {
    // A failure leaves the connection reading plainly, which is only slower.
    if (restore_ > 0) (void)ex_.ExecScript("PRAGMA mmap_size = " + std::to_string(restore_));
  }
  PlainReads(const PlainReads&) = delete;
  PlainReads& operator=(const PlainReads&) = delete;

 private:
  storage::Executor& ex_;
  int64_t restore_ = 0;
};

int64_t fileBytes(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

DiagnosticsPoolStats poolStats(const std::shared_ptr<storage::ConnectionPool>& pool) {
  if (!pool) return {};
  storage::PoolStats s = pool->Stats();
  return {.max_open_connections = s.max_open_connections,
          .open_connections = s.open_connections,
          .in_use = s.in_use,
          .idle = s.idle,
          .wait_count = s.wait_count,
          .wait_duration_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(s.wait_duration).count()};
}

// Column bytes plus 16 per row, for a table the page statistics do not size.
int64_t estimateTableBytes(storage::Executor& ex, const std::string& quoted, int64_t rows) {
  auto info = ex.Query("PRAGMA table_info(" + quoted + ")");
  if (!info) return 0;
  std::vector<std::string> columns;
  while (true) {
    auto more = info->Step();
    if (!more) return 0;
    if (!*more) break;
    columns.push_back(info->Text(1));
  }
  info = {};
  if (columns.empty()) return 0;
  std::string sum;
  for (const auto& c : columns) {
    if (!sum.empty()) sum += " + ";
    sum += "COALESCE(LENGTH(CAST(" + quoteDiagnosticsIdentifier(c) + " AS BLOB)), 0)";
  }
  auto st = ex.Query("SELECT COALESCE(SUM(" + sum + "), 0) FROM " + quoted);
  if (!st) return 0;
  auto row = st->Step();
  if (!row || !*row) return 0;
  return st->Int64(0) + 16 * rows;
}

}  // namespace

base::Result<std::vector<DiagnosticsStorageTable>> collectDiagnosticsTables(
    storage::Executor& ex, bool page_sizes, const std::function<void()>& between_steps) {
  std::vector<std::string> names;
  {
    VM_ASSIGN_OR_RETURN(
        storage::Statement st,
        ex.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                 "ORDER BY name ASC"));
    while (true) {
      VM_ASSIGN_OR_RETURN(bool more, st.Step());
      if (!more) break;
      names.push_back(st.Text(0));
    }
  }
  std::map<std::string, int64_t> pages;
  // Without the dbstat table (not compiled in) no sizes are known.
  auto ps = page_sizes ? ex.Query("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name")
                       : base::Result<storage::Statement>(base::Fail(base::Error::New("")));
  while (ps) {
    auto more = ps->Step();
    if (!more) {
      pages.clear();  // a half-read page list is no better than none
      break;
    }
    if (!*more) break;
    pages[ps->Text(0)] = ps->Int64(1);
  }
  ps = base::Fail(base::Error::New(""));  // hands the statement back before the counts
  if (between_steps) between_steps();
  std::vector<DiagnosticsStorageTable> tables;
  for (const auto& name : names) {
    std::string quoted = quoteDiagnosticsIdentifier(name);
    int64_t rows = 0;
    {
      VM_ASSIGN_OR_RETURN(storage::Statement st, ex.Query("SELECT COUNT(*) FROM " + quoted));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row) rows = st.Int64(0);
    }
    auto it = pages.find(name);
    int64_t size = it == pages.end() ? 0 : it->second;
    if (size <= 0) size = estimateTableBytes(ex, quoted, rows);
    tables.push_back({.name = name, .row_count = rows, .size_bytes = size});
  }
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
    if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
    return a.name < b.name;
  });
  return tables;
}

namespace {

// The messages are summed per chat before the join: grouping the joined rows
// by the chat's four columns sorted every message row in a temporary tree,
// three quarters of a collection's time on a large chat. Each chat is one
// group either way (ids and session ids are keys), so the rows are the same.
base::Result<std::vector<DiagnosticsStorageChat>> heaviestChats(storage::Executor& ex) {
  VM_ASSIGN_OR_RETURN(
      storage::Statement st,
      ex.Query("SELECT c.id, COALESCE(s.workspace_id, ''), c.session_id, COALESCE(c.name, ''), "
               "COALESCE(t.message_count, 0) AS message_count, "
               "COALESCE(t.total_bytes, 0) AS total_bytes "
               "FROM chats c LEFT JOIN sessions s ON s.id = c.session_id "
               "LEFT JOIN (SELECT chat_id, COUNT(id) AS message_count, "
               "SUM(LENGTH(COALESCE(content, '')) + LENGTH(COALESCE(tool_calls, ''))) "
               "AS total_bytes FROM messages GROUP BY chat_id) t ON t.chat_id = c.id "
               "ORDER BY total_bytes DESC, message_count DESC, c.id ASC LIMIT 20"));
  std::vector<DiagnosticsStorageChat> chats;
  while (true) {
    VM_ASSIGN_OR_RETURN(bool more, st.Step());
    if (!more) break;
    chats.push_back({.chat_id = st.Text(0),
                     .workspace_id = st.Text(1),
                     .session_id = st.Text(2),
                     .title = st.Text(3),
                     .message_count = st.Int64(4),
                     .total_bytes = st.Int64(5)});
  }
  return chats;
}

}  // namespace

DiagnosticsStorage CollectSQLiteDiagnosticsStorage(storage::DatabaseService* db,
                                                   const std::function<void()>& on_connection) {
  DiagnosticsStorage out;
  if (db == nullptr) return out;
  out.available = true;
  out.database_path = db->dbPath();
  // Never the request's context: a caller hanging up must not cut a
  // collection other readers wait for.
  base::Context ctx = base::Context::Background();
  if (const auto& rdb = db->rdb()) {
    // The read pool, not the write connection: the statistics touch every
    // table and would stall turn persistence every refresh.
    if (auto conn = rdb->Acquire(ctx)) {
      PlainReads plain(*conn);
      if (on_connection) on_connection();
      StepPacer pacer;
      // The in-memory database reads on its one connection, the writer's:
      // pausing while holding it would stall writes instead of making room.
      const bool pace = rdb != db->db();
      auto pause = [&] {
        if (pace) pacer.Pause();
      };
      if (auto tables = collectDiagnosticsTables(*conn, true, pause)) {
        out.tables = std::move(*tables);
      }
      pause();
      if (auto chats = heaviestChats(*conn)) out.heaviest_chats = std::move(*chats);
      pause();
      if (auto plan = storage::planRuntimeEventCleanup(ctx, *conn, std::nullopt)) {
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
  out.write_pool = poolStats(db->db());
  out.read_pool = poolStats(db->rdb());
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
