#include "storage/database_service.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/log/log.h"
#include "base/quote.h"
#include "paths/paths.h"
#include "storage/migrations.h"
#include "storage/wal_checkpointer.h"

namespace velmora::storage {
namespace {

constexpr std::string_view kMemoryPath = ":memory:";
constexpr std::chrono::seconds kIdleTimeout{300};
constexpr std::chrono::seconds kShutdownOptimizeLimit{1};

// "journal_mode(WAL)" becomes "PRAGMA journal_mode = WAL".
std::string pragmaStatement(std::string_view entry) {
  std::string out = "PRAGMA ";
  for (char c : entry) {
    if (c == '(') {
      out += " = ";
    } else if (c != ')') {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> pragmaStatements() {
  std::vector<std::string> out;
  for (std::string_view e : kSqlitePragmas) out.push_back(pragmaStatement(e));
  return out;
}

base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Creates `dir` and every missing ancestor. The data directory holds the
// database with provider keys and generated secrets, so it is private to the
// user (0700) rather than world-readable.
base::Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(errnoError("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    VM_RETURN_IF_ERROR(makeDirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(errnoError("mkdir", dir.string(), errno));
  }
  return base::Ok();
}

// Creates the database file 0600 when it does not exist yet; SQLite would
// create it (and its -wal and -shm companions, which copy its mode) readable
// by everyone under the usual umask.
base::Status createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return base::Ok();
  }
  if (errno == EEXIST) return base::Ok();
  return base::Fail(errnoError("open", path, errno));
}

PoolOptions poolOptions(const std::string& path, int max_conns, bool immediate) {
  PoolOptions o;
  o.filename = path;
  // The busy time-out first as well: the table sets the journal mode before
  // it, and that needs a lock another connection or process may hold for a
  // moment, which would otherwise fail the open at once with "database is
  // locked". The table then runs unchanged, in its order.
  o.init_statements = pragmaStatements();
  o.init_statements.insert(o.init_statements.begin(), pragmaStatement("busy_timeout(5000)"));
  o.max_open = max_conns;
  o.max_idle = max_conns;
  o.idle_timeout = kIdleTimeout;
  o.immediate_transactions = immediate;
  return o;
}

base::Status runInitialOptimize(ConnectionPool& db) {
  VM_RETURN_IF_ERROR(db.Exec(base::Context::Background(), "PRAGMA optimize(0x10002)"));
  return base::Ok();
}

// A fresh database file gets its schema copied page for page from a template
// migrated once per process in memory. Applying the ~270 schema statements
// costs tens of milliseconds (SQLite re-reads its schema after every DDL
// statement), and every new database, each test store included, would pay
// it. The template is made by the same migration runner from the same files,
// so the copy is exactly what migrating would produce; the runner then finds
// the database current and applies nothing.
base::Status seedFreshDatabase(ConnectionPool& db) {
  VM_ASSIGN_OR_RETURN(PooledConnection dest, db.Acquire(base::Context::Background()));
  {
    VM_ASSIGN_OR_RETURN(Statement q, dest.Query("SELECT count(*) FROM sqlite_master"));
    VM_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row || q.Int64(0) != 0) return base::Ok();  // not fresh: migrate as usual
  }

  static std::mutex mu;
  // Never freed: it may be used until the very end of the process.
  static std::shared_ptr<ConnectionPool>* tmpl = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (!tmpl) {
    PoolOptions o;
    o.filename = std::string(kMemoryPath);
    o.init_statements = pragmaStatements();
    o.max_open = 1;
    o.max_idle = 1;
    std::shared_ptr<ConnectionPool> pool = ConnectionPool::Create(std::move(o));
    VM_RETURN_IF_ERROR(runMigrations(*pool));
    tmpl = new std::shared_ptr<ConnectionPool>(std::move(pool));
  }
  VM_ASSIGN_OR_RETURN(PooledConnection src, (*tmpl)->Acquire(base::Context::Background()));
  sqlite3* to = dest.connection()->handle();
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", src.connection()->handle(), "main");
  if (!backup) return base::Fail(base::Errorf("copy schema: {}", sqlite3_errmsg(to)));
  int rc = sqlite3_backup_step(backup, -1);
  int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finish != SQLITE_OK) {
    return base::Fail(base::Errorf("copy schema: {}", sqlite3_errmsg(to)));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> ResolveDatabasePath(std::string_view path) {
  if (!path.empty()) return std::string(path);
  if (std::string env = base::Getenv("VELMORA_DB_PATH"); !env.empty()) return env;
  auto env = paths::Resolve();
  if (!env) return base::Fail(base::Wrap(env.error(), "resolve database path"));
  auto db = paths::DBPath(*env);
  if (!db) return base::Fail(base::Wrap(db.error(), "resolve database path"));
  return *db;
}

base::Result<std::unique_ptr<DatabaseService>> newInMemoryService() {
  PoolOptions o;
  o.filename = std::string(kMemoryPath);
  o.max_open = 1;
  o.max_idle = 1;
  o.idle_timeout = std::chrono::nanoseconds(0);  // the database lives as long as its connection
  std::shared_ptr<ConnectionPool> pool = ConnectionPool::Create(std::move(o));

  {
    auto conn = pool->Acquire(base::Context::Background());
    if (!conn) {
      (void)pool->Close();
      return base::Fail(base::Wrap(conn.error(), "failed to open in-memory database"));
    }
    for (std::string_view entry : kSqlitePragmas) {
      std::string stmt = pragmaStatement(entry);
      if (auto st = conn->ExecScript(stmt); !st) {
        conn->Release();
        (void)pool->Close();
        return base::Fail(base::Wrap(base::Wrap(st.error(), "failed to execute {}", stmt),
                                     "failed to apply pragmas"));
      }
    }
  }
  base::Status migrated = seedFreshDatabase(*pool);
  if (migrated) migrated = runMigrations(*pool);
  if (auto st = migrated; !st) {
    (void)pool->Close();
    return base::Fail(base::Wrap(st.error(), "failed to run migrations"));
  }
  if (auto st = runInitialOptimize(*pool); !st) {
    (void)pool->Close();
    return base::Fail(base::Wrap(st.error(), "initial PRAGMA optimize"));
  }
  auto svc = std::unique_ptr<DatabaseService>(new DatabaseService());
  svc->db_ = pool;
  svc->rdb_ = pool;
  svc->db_path_ = std::string(kMemoryPath);
  return svc;
}

base::Result<std::unique_ptr<DatabaseService>> NewDatabaseService(std::string_view path) {
  VM_ASSIGN_OR_RETURN(std::string resolved, ResolveDatabasePath(path));
  if (resolved == kMemoryPath) return newInMemoryService();

  std::filesystem::path dir = std::filesystem::path(resolved).parent_path();
  if (auto st = makeDirs(dir); !st) {
    return base::Fail(
        base::Wrap(st.error(), "failed to create database directory {}", dir.string()));
  }

  // Checkpoints leave the committing thread (see WalCheckpointer); the pool
  // hands the checkpointer every write connection it opens.
  auto checkpointer = std::make_shared<WalCheckpointer>(
      resolved, std::vector<std::string>{pragmaStatement("synchronous(NORMAL)")});
  PoolOptions write_options = poolOptions(resolved, 1, true);
  write_options.on_open = [checkpointer](Connection& c) { checkpointer->Install(c); };
  std::shared_ptr<ConnectionPool> db = ConnectionPool::Create(std::move(write_options));
  // Open the writer's connection now, so a file that cannot be opened is
  // reported as such rather than as a migration failure.
  base::Status opened = createPrivateFile(resolved);
  if (opened) opened = db->Ping(base::Context::Background());
  if (auto st = opened; !st) {
    (void)db->Close();
    return base::Fail(base::Wrap(st.error(), "failed to open write pool"));
  }
  base::Status migrated = seedFreshDatabase(*db);
  if (migrated) migrated = runMigrations(*db);
  if (auto st = migrated; !st) {
    (void)db->Close();
    return base::Fail(base::Wrap(st.error(), "failed to run migrations"));
  }
  if (auto st = verifySqlitePragmas(*db, kSqlitePragmas); !st) {
    (void)db->Close();
    return base::Fail(base::Wrap(st.error(), "pragma verification"));
  }
  if (auto st = runInitialOptimize(*db); !st) {
    (void)db->Close();
    return base::Fail(base::Wrap(st.error(), "initial PRAGMA optimize"));
  }

  std::shared_ptr<ConnectionPool> rdb = ConnectionPool::Create(poolOptions(resolved, 8, false));
  if (auto ping = rdb->Ping(base::Context::Background()); !ping) {
    base::Status rclose = rdb->Close();
    base::Status wclose = db->Close();
    std::vector<base::Error> errs;
    if (!rclose) errs.push_back(rclose.error());
    if (!wclose) errs.push_back(wclose.error());
    std::string close_text = errs.empty() ? "<nil>" : base::Error::Join(errs).message();
    return base::Fail(
        base::Error::WithCause(fmt::format("read pool ping failed: {} (close errors: {})",
                                           ping.error().message(), close_text),
                               ping.error()));
  }

  auto svc = std::unique_ptr<DatabaseService>(new DatabaseService());
  svc->db_ = std::move(db);
  svc->rdb_ = std::move(rdb);
  svc->db_path_ = std::move(resolved);
  svc->checkpointer_ = std::move(checkpointer);
  return svc;
}

DatabaseService::~DatabaseService() { (void)Close(); }

base::Status DatabaseService::Close() {
  if (!db_ || closed_) return base::Ok();
  closed_ = true;

  {
    // Analysis at shutdown is useful but never worth a slow exit.
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), kShutdownOptimizeLimit);
    base::Status st = [&, &ctx = ctx]() -> base::Status {
      VM_ASSIGN_OR_RETURN(PooledConnection conn, db_->Acquire(ctx));
      Connection* raw = conn.connection();
      base::ContextCallback stop = ctx.OnDone([raw] { raw->Interrupt(); });
      base::Status run = conn.ExecScript("PRAGMA optimize");
      stop.Release();
      if (!run && ctx.Done()) return ctx.Err();
      return run;
    }();
    cancel();
    if (!st) log::Default().Warn("shutdown PRAGMA optimize failed", {log::Err(st.error())});
  }

  // Before the pools: the checkpointer's task must not outlive them.
  if (checkpointer_) checkpointer_->Close();
  std::vector<base::Error> errs;
  if (rdb_ && rdb_ != db_) {
    if (auto st = rdb_->Close(); !st) errs.push_back(st.error());
  }
  if (auto st = db_->Close(); !st) errs.push_back(st.error());
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Error::Join(errs));
}

base::Result<PragmaEntry> parsePragmaEntry(std::string_view entry) {
  size_t open = entry.find('(');
  if (open == std::string_view::npos || open == 0 || !entry.ends_with(')')) {
    return base::Fail(
        base::Errorf("malformed pragma entry {} (want name(value))", base::Quote(entry)));
  }
  return PragmaEntry{std::string(entry.substr(0, open)),
                     std::string(entry.substr(open + 1, entry.size() - open - 2))};
}

bool pragmaValueMatches(std::string_view name, std::string_view expected,
                        std::string_view reported) {
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  std::string exp_up = upper(expected);
  if (exp_up == upper(reported)) return true;
  static const std::map<std::string, std::map<std::string, std::string>, std::less<>> kAliases = {
      {"synchronous", {{"OFF", "0"}, {"NORMAL", "1"}, {"FULL", "2"}, {"EXTRA", "3"}}},
      {"temp_store", {{"DEFAULT", "0"}, {"FILE", "1"}, {"MEMORY", "2"}}},
      {"foreign_keys", {{"ON", "1"}, {"OFF", "0"}}},
  };
  auto table = kAliases.find(name);
  if (table == kAliases.end()) return false;
  auto alias = table->second.find(exp_up);
  return alias != table->second.end() && alias->second == reported;
}

base::Status verifySqlitePragmas(ConnectionPool& pool, std::span<const std::string_view> entries) {
  auto conn = pool.Acquire(base::Context::Background());
  if (!conn)
    return base::Fail(base::Wrap(conn.error(), "acquire connection for pragma verification"));
  std::vector<std::string> mismatches;
  for (std::string_view entry : entries) {
    VM_ASSIGN_OR_RETURN(PragmaEntry p, parsePragmaEntry(entry));
    std::string reported;
    base::Status st = [&]() -> base::Status {
      VM_ASSIGN_OR_RETURN(Statement q, conn->Query("PRAGMA " + p.name));
      VM_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return base::Fail(base::Error::New("sql: no rows in result set"));
      reported = q.Text(0);
      return base::Ok();
    }();
    if (!st) return base::Fail(base::Wrap(st.error(), "query PRAGMA {}", p.name));
    if (!pragmaValueMatches(p.name, p.value, reported)) {
      mismatches.push_back(fmt::format("{}: expected {}, got {}", p.name, base::Quote(p.value),
                                       base::Quote(reported)));
    }
  }
  if (!mismatches.empty()) {
    return base::Fail(base::Errorf("pragma verification failed: {}", fmt::join(mismatches, "; ")));
  }
  return base::Ok();
}

}  // namespace velmora::storage
