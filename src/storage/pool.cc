#include "storage/pool.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <utility>

namespace velmora::storage {

using Clock = std::chrono::steady_clock;

// ---- PooledConnection -------------------------------------------------------

PooledConnection::Lease::~Lease() {
  if (conn) pool->release(std::move(conn));
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) lease_ = std::move(other.lease_);
  return *this;
}

PooledConnection::~PooledConnection() = default;

void PooledConnection::Release() { lease_.reset(); }

sqlite3* PooledConnection::raw() { return lease_ ? lease_->conn->handle() : nullptr; }

base::Result<Transaction> PooledConnection::Begin() {
  if (!lease_) return base::Fail(ErrPoolClosed);
  const char* begin = lease_->pool->options().immediate_transactions ? "BEGIN IMMEDIATE" : "BEGIN";
  VM_RETURN_IF_ERROR(ExecScript(begin));
  return Transaction(std::nullopt, this);
}

// ---- Transaction ------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : owned_(std::move(other.owned_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      done_(std::exchange(other.done_, true)) {
  other.owned_.reset();
}

Transaction::~Transaction() { (void)Rollback(); }

sqlite3* Transaction::raw() {
  PooledConnection* pc = pooled();
  return (pc && !done_) ? pc->raw() : nullptr;
}

std::shared_ptr<void> Transaction::keepAlive() {
  PooledConnection* pc = pooled();
  return pc ? pc->lease_ : nullptr;
}

base::Status Transaction::finish(const char* sql) {
  PooledConnection* pc = pooled();
  done_ = true;
  base::Status st = base::Ok();
  if (pc && pc->connection()) {
    Connection* c = pc->connection();
    c->ResetActiveStatements();
    // SQLite ends the transaction by itself after some failures; there is
    // nothing left to roll back then.
    if (c->InTransaction()) st = c->ExecScript(sql);
    // A failed COMMIT (a busy database) leaves the transaction open: undo it
    // so the connection goes back clean.
    if (!st && c->InTransaction()) (void)c->ExecScript("ROLLBACK");
  }
  if (owned_) owned_->Release();
  return st;
}

base::Status Transaction::Commit() {
  if (done_)
    return base::Fail(
        base::Error::New("sql: transaction has already been committed or rolled back"));
  return finish("COMMIT");
}

base::Status Transaction::Rollback() {
  if (done_) return base::Ok();
  return finish("ROLLBACK");
}

// ---- ConnectionPool ---------------------------------------------------------

std::shared_ptr<ConnectionPool> ConnectionPool::Create(PoolOptions options) {
  if (options.max_open < 1) options.max_open = 1;
  options.max_idle = std::clamp(options.max_idle, 0, options.max_open);
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(options)));
}

ConnectionPool::~ConnectionPool() { (void)Close(); }

base::Result<std::unique_ptr<Connection>> ConnectionPool::openConnection() {
  VM_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn, Connection::Open(options_.filename));
  for (const std::string& stmt : options_.init_statements) {
    if (auto st = conn->ExecScript(stmt); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to execute {}", stmt));
    }
  }
  return conn;
}

base::Result<PooledConnection> ConnectionPool::Acquire(const base::Context& ctx) {
  std::unique_ptr<Connection> got;
  bool open_new = false;
  base::Status failure = base::Ok();
  base::ContextCallback wake_on_done;  // released only while mu_ is not held
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> wait_start;
    while (true) {
      if (closed_) {
        failure = base::Fail(ErrPoolClosed);
        break;
      }
      if (auto st = ctx.Err(); !st) {
        failure = st;
        break;
      }
      if (!idle_.empty()) {
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (options_.idle_timeout.count() > 0 &&
            Clock::now() - idle.since >= options_.idle_timeout) {
          --open_;
          expired.push_back(std::move(idle.conn));
          continue;
        }
        got = std::move(idle.conn);
        ++in_use_;
        break;
      }
      if (open_ < options_.max_open) {
        ++open_;
        ++in_use_;
        open_new = true;
        break;
      }
      if (!wait_start) {
        wait_start = Clock::now();
        ++wait_count_;
        lock.unlock();
        wake_on_done = ctx.OnDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        lock.lock();
        continue;
      }
      cv_.wait(lock);
    }
    if (wait_start) wait_duration_ += Clock::now() - *wait_start;
  }
  wake_on_done.Release();
  expired.clear();
  if (!failure) return base::Fail(failure.error());

  if (open_new) {
    auto opened = openConnection();
    if (!opened) {
      std::lock_guard lock(mu_);
      --open_;
      --in_use_;
      cv_.notify_one();
      return base::Fail(opened.error());
    }
    got = std::move(*opened);
  }
  auto lease = std::make_shared<PooledConnection::Lease>();
  lease->pool = shared_from_this();
  lease->conn = std::move(got);
  return PooledConnection(std::move(lease));
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
  conn->ResetActiveStatements();
  // A transaction left open by its holder must not reach the next one.
  if (conn->InTransaction()) (void)conn->ExecScript("ROLLBACK");
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mu_);
    --in_use_;
    if (closed_ || static_cast<int>(idle_.size()) >= options_.max_idle) {
      --open_;
      to_close = std::move(conn);
    } else {
      idle_.push_back({std::move(conn), Clock::now()});
      if (options_.idle_timeout.count() > 0 && !cleaner_.joinable()) {
        cleaner_ = std::jthread([this](std::stop_token stop) { cleanerLoop(stop); });
      }
      cleaner_cv_.notify_one();
    }
    cv_.notify_one();
  }
}

std::vector<std::unique_ptr<Connection>> ConnectionPool::takeExpiredLocked(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> out;
  auto keep = idle_.begin();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (now - it->since >= options_.idle_timeout) {
      out.push_back(std::move(it->conn));
    } else {
      *keep++ = std::move(*it);
    }
  }
  idle_.erase(keep, idle_.end());
  open_ -= static_cast<int>(out.size());
  return out;
}

void ConnectionPool::cleanerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    auto expired = takeExpiredLocked(Clock::now());
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();  // close outside the lock
      lock.lock();
      continue;
    }
    if (idle_.empty()) {
      cleaner_cv_.wait(lock, stop, [&] { return !idle_.empty() || closed_; });
    } else {
      Clock::time_point oldest = idle_.front().since;
      for (const Idle& i : idle_) oldest = std::min(oldest, i.since);
      cleaner_cv_.wait_until(lock, stop, oldest + options_.idle_timeout, [] { return false; });
    }
  }
}

base::Result<Transaction> ConnectionPool::Begin(const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(PooledConnection conn, Acquire(ctx));
  const char* begin = options_.immediate_transactions ? "BEGIN IMMEDIATE" : "BEGIN";
  VM_RETURN_IF_ERROR(conn.ExecScript(begin));
  return Transaction(std::move(conn), nullptr);
}

base::Result<ExecResult> ConnectionPool::Exec(const base::Context& ctx, std::string_view sql,
                                              std::initializer_list<Param> params) {
  VM_ASSIGN_OR_RETURN(PooledConnection conn, Acquire(ctx));
  return conn.Exec(sql, params);
}

base::Result<Statement> ConnectionPool::Query(const base::Context& ctx, std::string_view sql,
                                              std::initializer_list<Param> params) {
  VM_ASSIGN_OR_RETURN(PooledConnection conn, Acquire(ctx));
  return conn.Query(sql, params);
}

base::Status ConnectionPool::Ping(const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(PooledConnection conn, Acquire(ctx));
  return base::Ok();
}

PoolStats ConnectionPool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{options_.max_open, open_,         in_use_, static_cast<int>(idle_.size()),
                   wait_count_,       wait_duration_};
}

base::Status ConnectionPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    idle = std::move(idle_);
    idle_.clear();
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
    cleaner_cv_.notify_all();
  }
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  std::vector<base::Error> errors;
  for (Idle& i : idle) {
    if (auto st = i.conn->Close(); !st) errors.push_back(st.error());
  }
  if (errors.empty()) return base::Ok();
  return base::Fail(base::Error::Join(errors));
}

void requirePools(const std::shared_ptr<ConnectionPool>& db,
                  const std::shared_ptr<ConnectionPool>& rdb, const char* ctor) {
  if (db && rdb) return;
  std::fprintf(stderr, "%s: both the write pool and the read pool are required\n", ctor);
  std::abort();
}

}  // namespace velmora::storage
