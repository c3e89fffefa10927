#include "base/log/log.h"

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

struct DefaultSlot {
  std::mutex mu;
  Logger logger{std::make_shared<TextHandler>(StderrWriter(), Level::kInfo)};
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
  std::lock_guard lock(slot.mu);
  std::swap(slot.logger, logger);
  // The previous logger is released outside the lock (on return).
}

}  // namespace velmora::log
