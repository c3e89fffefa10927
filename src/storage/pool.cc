#include "storage/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  VM_RETURN_IF_ERROR(Exec(begin));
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

StatementCache* Transaction::statementCache() {
  PooledConnection* pc = pooled();
  return (pc && !done_) ? statementCacheOf(*pc) : nullptr;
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
    // Prepared once per connection (the statement cache): parsing them
    // would be a good part of a small write's cost.
    if (c->InTransaction()) {
      if (auto r = c->Exec(sql); !r) st = base::Fail(r.error());
    }
    // A failed COMMIT (a busy database) leaves the transaction open: undo it
    // so the connection goes back clean.
    if (!st && c->InTransaction()) (void)c->Exec("ROLLBACK");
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

bool Transaction::InProgress() {
  PooledConnection* pc = pooled();
  return !done_ && pc && pc->connection() && pc->connection()->InTransaction();
}

base::Status Transaction::Rollback() {
  if (done_) return base::Ok();
  return finish("ROLLBACK");
}

// ---- StepLease state ---------------------------------------------------------

struct StepLease::State {
  const ConnectionPool* pool = nullptr;
  std::thread::id owner;
  // Read and written only on `owner`'s thread.
  std::shared_ptr<PooledConnection::Lease> lease;
  bool ended = false;
  // The step's reads run in one read transaction (StepReads::kOneSnapshot).
  bool snapshot = false;
  // The step this one is nested in (of another pool), so both stay found.
  std::shared_ptr<State> outer;
};

// ---- ConnectionPool ---------------------------------------------------------

namespace {

constexpr int kEmpty = 0;  // no connection
constexpr int kIdle = 1;   // a free connection, for the first taker
constexpr int kBusy = 2;   // being filled or emptied by one thread

// Where a thread starts looking for a free slot, so threads spread over the
// slots instead of all fighting over the first.
size_t slotHint() {
  static std::atomic<size_t> next{0};
  thread_local size_t hint = next.fetch_add(1, std::memory_order_relaxed);
  return hint;
}

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

std::shared_ptr<ConnectionPool> ConnectionPool::Create(PoolOptions options) {
  if (options.max_open < 1) options.max_open = 1;
  options.max_idle = std::clamp(options.max_idle, 0, options.max_open);
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(options)));
}

ConnectionPool::ConnectionPool(PoolOptions options)
    : options_(std::move(options)), slots_(std::make_unique<Slot[]>(options_.max_open)) {}

ConnectionPool::~ConnectionPool() { (void)Close(); }

base::Result<std::unique_ptr<Connection>> ConnectionPool::openConnection() {
  VM_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn,
                      Connection::Open(options_.filename, options_.statement_cache_capacity));
  for (const std::string& stmt : options_.init_statements) {
    if (auto st = conn->ExecScript(stmt); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to execute {}", stmt));
    }
  }
  if (options_.on_open) options_.on_open(*conn);
  return conn;
}

bool ConnectionPool::expired(int64_t since_ticks, Clock::time_point now) const {
  return options_.idle_timeout.count() > 0 &&
         now - Clock::time_point(Clock::duration(since_ticks)) >= options_.idle_timeout;
}

std::unique_ptr<Connection> ConnectionPool::takeIdle(
    std::vector<std::unique_ptr<Connection>>& expired_out) {
  const size_t n = static_cast<size_t>(options_.max_open);
  const size_t start = slotHint() % n;
  for (size_t i = 0; i < n; ++i) {
    Slot& slot = slots_[(start + i) % n];
    if (slot.state.load() != kIdle) continue;
    int want = kIdle;
    if (!slot.state.compare_exchange_strong(want, kBusy)) continue;
    std::unique_ptr<Connection> conn = std::move(slot.conn);
    const int64_t since = slot.since.load(std::memory_order_relaxed);
    slot.state.store(kEmpty);
    idle_.fetch_sub(1);
    if (expired(since, Clock::now())) {
      expired_out.push_back(std::move(conn));
      continue;
    }
    return conn;
  }
  return nullptr;
}

void ConnectionPool::dropExpired(std::vector<std::unique_ptr<Connection>>& expired) {
  for (auto& conn : expired) dropConnection(std::move(conn));
  expired.clear();
}

bool ConnectionPool::reserveOpen() {
  int open = open_.load();
  while (open < options_.max_open) {
    if (open_.compare_exchange_weak(open, open + 1)) return true;
  }
  return false;
}

void ConnectionPool::dropConnection(std::unique_ptr<Connection> conn) {
  conn.reset();
  open_.fetch_sub(1);
  // Room to open a new one: a waiter may take it.
  wakeWaiter();
}

void ConnectionPool::wakeWaiter() {
  // Pairs with the waiter counting itself before its last look at the slots:
  // either it sees the connection or this sees it waiting.
  if (waiters_.load() == 0) return;
  std::lock_guard lock(mu_);
  cv_.notify_one();
}

base::Result<PooledConnection> ConnectionPool::acquireConnection(const base::Context& ctx) {
  if (closed_.load()) return base::Fail(ErrPoolClosed);
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  StepLease::endOtherSnapshots(ctx, this);

  std::vector<std::unique_ptr<Connection>> expired;
  std::unique_ptr<Connection> got = takeIdle(expired);
  bool open_new = false;
  if (!got) open_new = reserveOpen();
  dropExpired(expired);

  if (!got && !open_new) {
    // The wait path: nothing free and max_open reached.
    StepLease::yieldOthers(ctx, this);
    const Clock::time_point wait_start = Clock::now();
    wait_count_.fetch_add(1);
    base::ContextCallback wake_on_done = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    base::Status failure = base::Ok();
    {
      std::unique_lock lock(mu_);
      waiters_.fetch_add(1);
      while (true) {
        if (closed_.load()) {
          failure = base::Fail(ErrPoolClosed);
          break;
        }
        if (auto st = ctx.Err(); !st) {
          failure = st;
          break;
        }
        if ((got = takeIdle(expired))) break;
        if ((open_new = reserveOpen())) break;
        if (!expired.empty()) {
          // Closed outside the lock; their room is looked at again after.
          lock.unlock();
          dropExpired(expired);
          lock.lock();
          continue;
        }
        cv_.wait(lock);
      }
      waiters_.fetch_sub(1);
    }
    dropExpired(expired);
    wake_on_done.Release();
    wait_nanos_.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wait_start).count());
    if (!failure) {
      // A wake-up meant for this caller must not be lost with it.
      wakeWaiter();
      return base::Fail(failure.error());
    }
  }

  if (open_new) {
    auto opened = openConnection();
    if (!opened) {
      open_.fetch_sub(1);
      wakeWaiter();
      return base::Fail(opened.error());
    }
    got = std::move(*opened);
  }
  auto lease = std::make_shared<PooledConnection::Lease>();
  lease->pool = shared_from_this();
  lease->conn = std::move(got);
  return PooledConnection(std::move(lease));
}

base::Result<PooledConnection> ConnectionPool::Acquire(const base::Context& ctx) {
  StepLease::State* step = StepLease::find(ctx, this);
  if (!step) return acquireConnection(ctx);
  PooledConnection conn;
  if (step->lease) {
    if (closed_.load()) return base::Fail(ErrPoolClosed);
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    conn = PooledConnection(step->lease);
  } else {
    VM_ASSIGN_OR_RETURN(conn, acquireConnection(ctx));
    step->lease = conn.lease_;
  }
  // A deferred BEGIN: the read lock is taken by the first statement and kept
  // until the step ends (the pool rolls back whatever comes back open).
  if (step->snapshot && !conn.connection()->InTransaction()) {
    // Through the statement cache: once per request, parsing would show.
    VM_RETURN_IF_ERROR(conn.Exec("BEGIN"));
  }
  return conn;
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
  conn->ResetActiveStatements();
  // A transaction left open by its holder (a snapshot step's, every time)
  // must not reach the next one.
  if (conn->InTransaction()) (void)conn->Exec("ROLLBACK");
  if (closed_.load()) return dropConnection(std::move(conn));
  if (idle_.fetch_add(1) >= options_.max_idle) {
    idle_.fetch_sub(1);
    return dropConnection(std::move(conn));
  }
  // A slot is always empty here: the slots hold at most the other open
  // connections, and fewer than max_open of those exist. One may be taken
  // between the look and the swap, so look again until one is won.
  const size_t n = static_cast<size_t>(options_.max_open);
  Slot* slot = nullptr;
  for (size_t i = slotHint();; ++i) {
    Slot& s = slots_[i % n];
    int want = kEmpty;
    if (s.state.load() == kEmpty && s.state.compare_exchange_strong(want, kBusy)) {
      slot = &s;
      break;
    }
  }
  slot->conn = std::move(conn);
  slot->since.store(ticks(Clock::now()), std::memory_order_relaxed);
  slot->state.store(kIdle);

  if (closed_.load()) {
    // Close may have swept the slots before this one was filled: take it
    // back unless Close (or a late taker) already has it.
    int want = kIdle;
    if (slot->state.compare_exchange_strong(want, kBusy)) {
      std::unique_ptr<Connection> late = std::move(slot->conn);
      slot->state.store(kEmpty);
      idle_.fetch_sub(1);
      dropConnection(std::move(late));
    }
    return;
  }
  wakeWaiter();
  if (options_.idle_timeout.count() > 0) {
    if (!cleaner_started_.load()) startCleaner();
    if (cleaner_wants_idle_.load()) {
      std::lock_guard lock(mu_);
      cleaner_wants_idle_.store(false);
      cleaner_cv_.notify_one();
    }
  }
}

void ConnectionPool::startCleaner() {
  std::lock_guard lock(mu_);
  if (cleaner_started_.load() || closed_.load()) return;
  cleaner_.Go("pool-cleaner", [this](std::stop_token stop) { cleanerLoop(stop); });
  cleaner_started_.store(true);
}

void ConnectionPool::cleanerLoop(std::stop_token stop) {
  const size_t n = static_cast<size_t>(options_.max_open);
  while (!stop.stop_requested() && !closed_.load()) {
    // Sweep: close what timed out, find when the oldest of the rest will.
    const Clock::time_point now = Clock::now();
    std::optional<int64_t> oldest;
    for (size_t i = 0; i < n; ++i) {
      Slot& slot = slots_[i];
      if (slot.state.load() != kIdle) continue;
      int want = kIdle;
      if (!slot.state.compare_exchange_strong(want, kBusy)) continue;
      const int64_t since = slot.since.load(std::memory_order_relaxed);
      if (expired(since, now)) {
        std::unique_ptr<Connection> conn = std::move(slot.conn);
        slot.state.store(kEmpty);
        idle_.fetch_sub(1);
        dropConnection(std::move(conn));
        continue;
      }
      slot.state.store(kIdle);
      // It was out of reach for a moment: someone may have started waiting.
      wakeWaiter();
      if (!oldest || since < *oldest) oldest = since;
    }

    std::unique_lock lock(mu_);
    if (stop.stop_requested() || closed_.load()) break;
    if (oldest) {
      const Clock::time_point due =
          Clock::time_point(Clock::duration(*oldest)) +
          std::chrono::duration_cast<Clock::duration>(options_.idle_timeout);
      cleaner_cv_.wait_until(lock, stop, due, [&] { return closed_.load(); });
      continue;
    }
    // Nothing idle: sleep until a connection comes back. Pairs with release
    // filling a slot before it reads the flag.
    cleaner_wants_idle_.store(true);
    if (idle_.load() > 0) {
      cleaner_wants_idle_.store(false);
      lock.unlock();
      std::this_thread::yield();  // a connection is on its way into a slot
      continue;
    }
    cleaner_cv_.wait(lock, stop, [&] { return closed_.load() || !cleaner_wants_idle_.load(); });
    cleaner_wants_idle_.store(false);
  }
}

base::Result<Transaction> ConnectionPool::Begin(const base::Context& ctx, TxLock lock) {
  StepLease::State* step = StepLease::find(ctx, this);
  // Ending the transaction resets the statements of its connection, so a
  // step's connection with a statement still open is not used for it.
  const bool own = step && step->lease && step->lease.use_count() > 1;
  VM_ASSIGN_OR_RETURN(PooledConnection conn, own ? acquireConnection(ctx) : Acquire(ctx));
  // A snapshot step's connection is already in its read transaction: the
  // transaction is that one, and ends it. An immediate one never joins a
  // deferred transaction, whose write lock would come only later.
  const bool immediate = lock == TxLock::kImmediate || options_.immediate_transactions;
  if (lock == TxLock::kImmediate || !conn.connection()->InTransaction()) {
    VM_RETURN_IF_ERROR(conn.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  }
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

base::Result<std::shared_ptr<const void>> ConnectionPool::remembered(
    const base::Context& ctx, std::string_view key,
    const std::function<base::Result<std::shared_ptr<const void>>(const base::Context&)>& load) {
  // One snapshot for the check and the load, so what is kept is what the
  // version it is kept with describes.
  StepLease step(ctx, shared_from_this(), StepReads::kOneSnapshot);
  VM_ASSIGN_OR_RETURN(PooledConnection conn, Acquire(step.context()));
  Connection* c = conn.connection();
  sqlite3* db = c->handle();
  int state = sqlite3_txn_state(db, "main");
  // Uncommitted writes of this connection: nothing to keep them under.
  if (state == SQLITE_TXN_WRITE) return load(step.context());
  if (state == SQLITE_TXN_NONE) {
    // The version is read when a read transaction starts: start it (it stays
    // open in the step's snapshot; without one the load may read a later
    // state than the version says, which only costs one more load).
    VM_RETURN_IF_ERROR(conn.Exec("PRAGMA data_version"));
  }
  // Moves with every commit to the file: this connection's own (rows and
  // schema) and those of other connections and processes.
  unsigned int version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    return load(step.context());
  }
  if (const Connection::Memo* kept = c->FindMemo(key); kept && kept->data_version == version) {
    return kept->value;
  }
  VM_ASSIGN_OR_RETURN(std::shared_ptr<const void> value, load(step.context()));
  c->KeepMemo(key, Connection::Memo{.data_version = version, .value = value});
  return value;
}

base::Status ConnectionPool::Ping(const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(PooledConnection conn, Acquire(ctx));
  return base::Ok();
}

PoolStats ConnectionPool::Stats() const {
  const int open = std::max(0, open_.load());
  const int idle = std::clamp(idle_.load(), 0, open);
  return PoolStats{options_.max_open,  open,
                   open - idle,        idle,
                   wait_count_.load(), std::chrono::nanoseconds(wait_nanos_.load())};
}

base::Status ConnectionPool::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return base::Ok();
    cv_.notify_all();
    cleaner_cv_.notify_all();
  }
  cleaner_.Join();
  std::vector<base::Error> errors;
  const size_t n = static_cast<size_t>(options_.max_open);
  for (size_t i = 0; i < n; ++i) {
    Slot& slot = slots_[i];
    int want = kIdle;
    if (!slot.state.compare_exchange_strong(want, kBusy)) continue;
    std::unique_ptr<Connection> conn = std::move(slot.conn);
    slot.state.store(kEmpty);
    idle_.fetch_sub(1);
    open_.fetch_sub(1);
    if (auto st = conn->Close(); !st) errors.push_back(st.error());
  }
  if (errors.empty()) return base::Ok();
  return base::Fail(base::Error::Join(errors));
}

// ---- StepLease --------------------------------------------------------------

const base::ContextKey<std::shared_ptr<StepLease::State>>& StepLease::key() {
  static const base::ContextKey<std::shared_ptr<State>> k{"storage_step_lease"};
  return k;
}

StepLease::State* StepLease::find(const base::Context& ctx, const ConnectionPool* pool) {
  const std::shared_ptr<State>* head = ctx.Value(key());
  if (!head) return nullptr;
  const std::thread::id self = std::this_thread::get_id();
  for (State* s = head->get(); s; s = s->outer.get()) {
    if (s->owner == self && s->pool == pool && !s->ended) return s;
  }
  return nullptr;
}

void StepLease::yieldOthers(const base::Context& ctx, const ConnectionPool* pool) {
  const std::shared_ptr<State>* head = ctx.Value(key());
  if (!head) return;
  const std::thread::id self = std::this_thread::get_id();
  for (State* s = head->get(); s; s = s->outer.get()) {
    // use_count is exact here: every holder of the lease is on this thread.
    if (s->owner == self && s->pool != pool && !s->ended && s->lease && s->lease.use_count() == 1) {
      s->lease.reset();
    }
  }
}

void StepLease::endOtherSnapshots(const base::Context& ctx, const ConnectionPool* pool) {
  const std::shared_ptr<State>* head = ctx.Value(key());
  if (!head) return;
  const std::thread::id self = std::this_thread::get_id();
  for (State* s = head->get(); s; s = s->outer.get()) {
    if (s->owner == self && s->pool != pool && s->snapshot && !s->ended && s->lease &&
        s->lease.use_count() == 1 && s->lease->conn->InTransaction()) {
      // Read-only, so rolling back loses nothing; a failure leaves the
      // connection to the pool's own clean-up when it goes back.
      (void)s->lease->conn->Exec("ROLLBACK");
    }
  }
}

StepLease::StepLease(const base::Context& ctx, std::shared_ptr<ConnectionPool> pool,
                     StepReads reads) {
  if (!pool || find(ctx, pool.get())) {
    ctx_ = ctx;
    return;
  }
  state_ = std::make_shared<State>();
  state_->pool = pool.get();
  state_->snapshot = reads == StepReads::kOneSnapshot && !pool->options().immediate_transactions;
  state_->owner = std::this_thread::get_id();
  if (const std::shared_ptr<State>* head = ctx.Value(key())) state_->outer = *head;
  ctx_ = ctx.WithValue(key(), state_);
}

StepLease& StepLease::operator=(StepLease&& other) noexcept {
  if (this != &other) {
    End();
    ctx_ = std::move(other.ctx_);
    state_ = std::move(other.state_);
  }
  return *this;
}

StepLease::~StepLease() { End(); }

void StepLease::End() {
  if (!state_) return;
  state_->ended = true;
  state_->lease.reset();
  state_.reset();
}

void requirePools(const std::shared_ptr<ConnectionPool>& db,
                  const std::shared_ptr<ConnectionPool>& rdb, const char* ctor) {
  if (db && rdb) return;
  std::fprintf(stderr, "%s: both the write pool and the read pool are required\n", ctor);
  std::abort();
}

}  // namespace velmora::storage
