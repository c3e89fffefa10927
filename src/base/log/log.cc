#include "base/log/log.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "base/log/handlers.h"
#include "base/log/writer.h"

namespace velmora::log {

std::string LevelName(Level level) {
  auto named = [](const char* base, int delta) {
    std::string s = base;
    if (delta != 0) {
      s += delta > 0 ? '+' : '-';
      s += std::to_string(delta > 0 ? delta : -delta);
    }
    return s;
  };
  const int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::kInfo))
    return named("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return named("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return named("WARN", l - static_cast<int>(Level::kWarn));
  return named("ERROR", l - static_cast<int>(Level::kError));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Record record{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  // Logging never fails the caller; a sink that cannot write loses the record.
  (void)handler_->Handle(record);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (handler_ == nullptr || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

namespace {

// Puts a shared, changeable minimum level in front of another handler; the
// handlers derived with WithAttrs share it, so one change reaches them all.
class LevelFilterHandler : public Handler {
 public:
  LevelFilterHandler(std::shared_ptr<std::atomic<int>> level, std::shared_ptr<Handler> inner)
      : level_(std::move(level)), inner_(std::move(inner)) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= level_->load(std::memory_order_relaxed) &&
           inner_->Enabled(level);
  }
  base::Status Handle(const Record& record) override { return inner_->Handle(record); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    std::shared_ptr<Handler> inner = inner_->WithAttrs(std::move(attrs));
    if (!inner) return nullptr;
    return std::make_shared<LevelFilterHandler>(level_, std::move(inner));
  }
  const std::shared_ptr<Handler>& inner() const { return inner_; }

 private:
  std::shared_ptr<std::atomic<int>> level_;
  std::shared_ptr<Handler> inner_;
};

constexpr int kLowestLevel = std::numeric_limits<int>::min();

struct DefaultSlot {
  DefaultSlot() {
    install(Logger(std::make_shared<TextHandler>(StderrWriter(), Level::kDebug)),
            static_cast<int>(Level::kInfo));
  }

  // Puts `in` behind a fresh level; a logger without a handler stays one. A
  // logger taken from Default() earlier is unwrapped first, so putting it
  // back does not stack an old level in front of the new one.
  void install(const Logger& in, int min_level) {
    level = std::make_shared<std::atomic<int>>(min_level);
    std::shared_ptr<Handler> h = in.handler();
    if (auto* filter = dynamic_cast<const LevelFilterHandler*>(h.get())) h = filter->inner();
    logger = h ? Logger(std::make_shared<LevelFilterHandler>(level, std::move(h))) : Logger();
  }

  std::mutex mu;
  std::shared_ptr<std::atomic<int>> level;
  Logger logger;
};

DefaultSlot& defaultSlot() {
  // Never destroyed, so logging from static destructors stays safe.
  static DefaultSlot* slot = new DefaultSlot;
  return *slot;
}

}  // namespace

Logger Default() {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  return slot.logger;
}

void SetDefault(Logger logger) {
  DefaultSlot& slot = defaultSlot();
  Logger previous;
  std::lock_guard lock(slot.mu);
  previous = std::move(slot.logger);
  slot.install(logger, kLowestLevel);
  // The previous logger is released outside the lock (on return).
}

void SetDefaultLevel(Level level) {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  slot.level->store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace velmora::log
