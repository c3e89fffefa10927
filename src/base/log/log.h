// Structured logging: levels, attributes, records, handlers and the Logger.
//
// A log record is a time, a level, a message and an ordered list of key/value
// attributes. A Logger hands records to a Handler, which filters by level and
// formats them (see handlers.h for the text, JSON-lines and fan-out handlers,
// writer.h for the output sinks). Logging never fails the caller: handler
// errors are dropped.
//
//   log::Logger logger = log::Default().With({log::String("component", "store")});
//   logger.Info("server started", {log::Int("port", 8080)});
//   logger.Error("failed to close store", {log::Err(err)});
//   if (logger.Enabled(log::Level::kDebug)) logger.Debug("state", {log::String("dump", Dump())});
//
// Attributes are built before the level check, so wrap costly values in an
// Enabled() test.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velmora::log {

// Severity, ordered; the gaps leave room for levels in between.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR"; a level in between is named after the
// one below it with the distance, like "INFO+2" (below DEBUG: "DEBUG-1").
std::string LevelName(Level level);

// An attribute value: one of a small closed set of kinds. A default Value is
// null. Copyable; immutable once made.
class Value {
 public:
  enum class Kind { kNull, kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kError };

  Value() = default;
  explicit Value(std::string v) : v_(std::move(v)) {}
  explicit Value(int64_t v) : v_(v) {}
  explicit Value(uint64_t v) : v_(v) {}
  explicit Value(double v) : v_(v) {}
  explicit Value(bool v) : v_(v) {}
  explicit Value(std::chrono::nanoseconds v) : v_(v) {}
  explicit Value(std::chrono::system_clock::time_point v) : v_(v) {}
  explicit Value(base::Error v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors; each requires the matching kind().
  const std::string& string() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  std::chrono::system_clock::time_point time() const {
    return std::get<std::chrono::system_clock::time_point>(v_);
  }
  const base::Error& error() const { return std::get<base::Error>(v_); }

 private:
  // Order matches Kind.
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
               std::chrono::nanoseconds, std::chrono::system_clock::time_point, base::Error>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string key, std::string value) {
  return {std::move(key), Value(std::move(value))};
}
inline Attr String(std::string key, std::string_view value) {
  return {std::move(key), Value(std::string(value))};
}
inline Attr String(std::string key, const char* value) {
  return {std::move(key), Value(std::string(value))};
}
// Any integer type except bool; unsigned values keep their full range.
template <std::integral T>
requires(!std::same_as<T, bool>) Attr Int(std::string key, T value) {
  if constexpr (std::is_signed_v<T>) {
    return {std::move(key), Value(static_cast<int64_t>(value))};
  } else {
    return {std::move(key), Value(static_cast<uint64_t>(value))};
  }
}
inline Attr Uint(std::string key, uint64_t value) { return {std::move(key), Value(value)}; }
inline Attr Float(std::string key, double value) { return {std::move(key), Value(value)}; }
inline Attr Bool(std::string key, bool value) { return {std::move(key), Value(value)}; }
template <typename Rep, typename Period>
Attr Duration(std::string key, std::chrono::duration<Rep, Period> d) {
  return {std::move(key), Value(std::chrono::duration_cast<std::chrono::nanoseconds>(d))};
}
inline Attr Time(std::string key, std::chrono::system_clock::time_point t) {
  return {std::move(key), Value(t)};
}
inline Attr Null(std::string key) { return {std::move(key), Value()}; }
// The error under the key "error"; rendered as its message.
inline Attr Err(const base::Error& err) { return {"error", Value(err)}; }
inline Attr ErrAttr(std::string key, const base::Error& err) {
  return {std::move(key), Value(err)};
}

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Formats and delivers records. Implementations must be thread-safe: one
// handler is shared by every copy of a Logger.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether records of `level` would be handled; checked before a record is made.
  virtual bool Enabled(Level level) const = 0;
  // Delivers one record (its level already enabled).
  virtual base::Status Handle(const Record& record) = 0;
  // A handler that puts `attrs` (in order) before every record's own attributes,
  // after any added earlier; it shares this handler's output.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
};

// A cheap copyable handle over a shared Handler. Thread-safe. A default Logger
// (or one over a null handler) discards everything.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const { return handler_ != nullptr && handler_->Enabled(level); }

  // Makes a record stamped with the current time and hands it to the handler
  // when its level is enabled; errors of the handler are dropped.
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level)) Log(level, msg, std::vector<Attr>(attrs));
  }

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Debug(std::string_view msg, std::vector<Attr> attrs) const {
    Log(Level::kDebug, msg, std::move(attrs));
  }
  void Info(std::string_view msg, std::vector<Attr> attrs) const {
    Log(Level::kInfo, msg, std::move(attrs));
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs) const {
    Log(Level::kWarn, msg, std::move(attrs));
  }
  void Error(std::string_view msg, std::vector<Attr> attrs) const {
    Log(Level::kError, msg, std::move(attrs));
  }

  // A logger whose records carry `attrs` before their own. Adding nothing
  // gives this same logger.
  Logger With(std::vector<Attr> attrs) const;

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger for code that is not handed one. Initially a text
// handler on standard error at INFO. Both are thread-safe.
Logger Default();
void SetDefault(Logger logger);

// The minimum level of the process-wide logger: records below it are dropped
// whatever its handler would take. It holds for every logger obtained from
// Default() (and derived with With) since the last SetDefault, including ones
// handed out before this call. Initially INFO; SetDefault lets everything
// through again, so an installed logger's own levels decide until the next
// call. Thread-safe.
void SetDefaultLevel(Level level);

}  // namespace velmora::log
