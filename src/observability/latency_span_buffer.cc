/*
 * Keeps recent slow steps in memory and writes them to the log. LogLatencySpan drops spans under
 * their threshold, builds the log record from filtered attributes, and then hands the span to the
 * process-wide LatencySpanBuffer. That buffer is bounded by count and age and prunes under its own
 * mutex as it is used. A separate reader/writer lock guards only the pointer to the current
 * buffer, so the buffer can be replaced while others still hold the old one.
 */
#include "observability/latency_span_buffer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::observability {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Runs before the config is stored, so the rest of the class can rely on a positive count and a
// positive age, even in a disabled buffer.
LatencyDiagnosticsConfig WithDefaults(LatencyDiagnosticsConfig c) {
  if (c.max_spans <= 0) c.max_spans = kDefaultLatencyMaxSpans;
  if (c.max_age <= nanoseconds::zero()) c.max_age = kDefaultLatencyMaxAge;
  return c;
}

// The mutex covers the pointer, not the spans. The pointer is never null: it starts with a buffer
// and is only ever swapped for a freshly made one.
struct DefaultBuffer {
  std::shared_mutex mu;
  std::shared_ptr<LatencySpanBuffer> buffer =
      std::make_shared<LatencySpanBuffer>(LatencyDiagnosticsConfig{.enabled = true});
};

// Built on first use, so it exists before anything that logs a span runs.
DefaultBuffer& Default() {
  // A function-local static is initialised once even when several threads arrive together. Leaving
  // it undestroyed lets code that runs during exit still log spans.
  static DefaultBuffer* d = new DefaultBuffer();  // never destroyed: used until exit
  return *d;
}

// Whole milliseconds rounded up; 0 when not positive.
int64_t ceilMillis(nanoseconds d) {
  if (d <= nanoseconds::zero()) return 0;
  // Rounding up keeps a short but real duration from showing as 0: 1 ns gives 1 and 1,000,001 ns
  // gives 2.
  return (d.count() + 999'999) / 1'000'000;
}

std::string trimmedOr(std::string_view s, std::string_view fallback) {
  std::string_view t = base::TrimSpace(s);
  return std::string(t.empty() ? fallback : t);
}

// Matched as substrings of the lower-cased key, so "token" also catches "input_tokens" and "path"
// catches "filepath".
constexpr std::array<std::string_view, 8> kSensitiveWords = {
    "prompt", "content", "response", "path", "token", "secret", "authorization", "cookie"};
// Matched only at the end of the key, and consulted only for keys that contain a sensitive word.
constexpr std::array<std::string_view, 11> kMetricSuffixes = {
    "_bytes", "_count", "_counts",     "_delta", "_duration_ms", "_ms",
    "_rate",  "_size",  "_size_bytes", "_total", "_known"};

// Compares exact stored types with no conversions, which is why the callers list the integer
// widths one by one.
template <typename... T>
bool holdsAny(const std::any& v) {
  return ((v.type() == typeid(T)) || ...);
}

// Text and JSON are left out on purpose: they could carry the very content that a sensitive key
// hints at.
bool isMetricValue(const std::any& v) {
  return holdsAny<signed char, short, int, long, long long, unsigned char, unsigned short,
                  unsigned int, unsigned long, unsigned long long, float, double, bool,
                  std::chrono::nanoseconds, std::chrono::microseconds, std::chrono::milliseconds,
                  std::chrono::seconds>(v);
}

// A key with a sensitive word needs both a metric value and a metric suffix. "prompt_bytes"
// holding 1200 passes, "prompt_bytes" holding text does not, and neither does "token" holding 5.
// Other keys pass whatever their value.
bool isLatencyKeyAllowed(std::string_view key, const std::any& value) {
  std::string lower = base::ToLowerASCII(key);
  bool sensitive = std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                               [&](std::string_view w) { return lower.find(w) != lower.npos; });
  if (!sensitive) return true;
  if (!isMetricValue(value)) return false;
  return std::any_of(kMetricSuffixes.begin(), kMetricSuffixes.end(),
                     [&](std::string_view s) { return lower.ends_with(s); });
}

template <typename T>
std::optional<log::Attr> signedAttr(const std::string& key, const std::any& v) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so the caller
  // can try one converter after another. The braces reject a T that could not fit into int64_t.
  if (const T* p = std::any_cast<T>(&v)) return log::Attr{key, log::Value(int64_t{*p})};
  return std::nullopt;
}

template <typename D>
std::optional<log::Attr> durationAttr(const std::string& key, const std::any& v) {
  if (const D* p = std::any_cast<D>(&v)) {
    // Converted to nanoseconds first so that all duration types share the same rounding: 1500
    // microseconds is shown as 2.
    return log::Attr{key, log::Value(ceilMillis(std::chrono::duration_cast<nanoseconds>(*p)))};
  }
  return std::nullopt;
}

std::optional<log::Attr> textAttr(const std::string& key, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  return log::Attr{key, log::Value(std::string(t))};
}

// The value as a log attribute under `key`, or nothing when it cannot be shown.
std::optional<log::Attr> latencyAttr(const std::string& key, const std::any& v) {
  // Checked first because an empty value and a stored nullptr have nothing to render.
  if (!v.has_value() || v.type() == typeid(std::nullptr_t)) return std::nullopt;
  // At most one converter can match, since an any holds exactly one type; the order does not
  // affect the result.
  for (auto conv :
       {&signedAttr<signed char>, &signedAttr<short>, &signedAttr<int>, &signedAttr<long>,
        &signedAttr<long long>, &signedAttr<unsigned char>, &signedAttr<unsigned short>,
        &signedAttr<unsigned int>, &durationAttr<std::chrono::nanoseconds>,
        &durationAttr<std::chrono::microseconds>, &durationAttr<std::chrono::milliseconds>,
        &durationAttr<std::chrono::seconds>}) {
    if (auto a = conv(key, v)) return a;
  }
  // 64-bit unsigned values (unsigned long and unsigned long long are both 64
  // bits here) beyond the signed range cannot be shown as a signed integer.
  for (auto conv : {+[](const std::any& a) -> std::optional<uint64_t> {
                      if (auto p = std::any_cast<unsigned long>(&a)) return *p;
                      return std::nullopt;
                    },
                    +[](const std::any& a) -> std::optional<uint64_t> {
                      if (auto p = std::any_cast<unsigned long long>(&a)) return *p;
                      return std::nullopt;
                    }}) {
    if (auto u = conv(v)) {
      // Dropping the attribute avoids showing a huge count as a negative number after the cast.
      if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return log::Attr{key, log::Value(static_cast<int64_t>(*u))};
    }
  }
  if (auto p = std::any_cast<float>(&v)) return log::Attr{key, log::Value(double{*p})};
  if (auto p = std::any_cast<double>(&v)) return log::Attr{key, log::Value(*p)};
  if (auto p = std::any_cast<bool>(&v)) return log::Attr{key, log::Value(*p)};
  if (auto p = std::any_cast<std::string>(&v)) return textAttr(key, *p);
  if (auto p = std::any_cast<std::string_view>(&v)) return textAttr(key, *p);
  if (auto p = std::any_cast<const char*>(&v)) {
    // The null test must come before textAttr, whose string_view would otherwise be built from a
    // null pointer.
    return *p == nullptr ? std::nullopt : textAttr(key, *p);
  }
  if (auto p = std::any_cast<nlohmann::json>(&v)) {
    return log::Attr{key, log::Value(p->dump())};
  }
  if (auto p = std::any_cast<nlohmann::ordered_json>(&v)) {
    return log::Attr{key, log::Value(base::DumpJSON(*p))};
  }
  // A type the logger has no rendering for: not shown.
  return std::nullopt;
}

}  // namespace

// Uses ordered_json, which keeps the fields in the order written here.
void to_json(nlohmann::ordered_json& j, const LatencyBufferSummary& v) {
  j = nlohmann::ordered_json{
      {"enabled", v.enabled},
      {"max_spans", v.max_spans},
      {"max_age_seconds", v.max_age_seconds},
      {"retained_span_count", v.retained_span_count},
      {"oldest_span_age_ms", v.oldest_span_age_ms},
      {"evicted_by_count", v.evicted_by_count},
      {"evicted_by_age", v.evicted_by_age},
      {"dropped_disabled", v.dropped_disabled},
  };
}

LatencySpanBuffer::LatencySpanBuffer(LatencyDiagnosticsConfig config)
    : LatencySpanBuffer(config, nullptr) {}

// config_ is declared before spans_ and already holds the defaults when the body runs, so the size
// reserved is positive. Room for the full count is taken up front, and storing spans then does not
// reallocate.
LatencySpanBuffer::LatencySpanBuffer(LatencyDiagnosticsConfig config, Clock now)
    : config_(WithDefaults(config)),
      now_(now ? std::move(now) : Clock([] { return system_clock::now(); })) {
  spans_.reserve(static_cast<size_t>(config_.max_spans));
}

// The caller must hold mu_. The comparison is strict, so a span exactly max_age old is kept.
void LatencySpanBuffer::pruneLocked(system_clock::time_point now) {
  if (spans_.empty()) return;
  const auto cutoff = now - config_.max_age;
  // Only the leading run goes: a span stored behind a newer one waits for it.
  auto first_kept = std::find_if(spans_.begin(), spans_.end(),
                                 [&](const LatencySpan& s) { return !(s.started_at < cutoff); });
  // Counted before the erase, which invalidates first_kept.
  evicted_by_age_ += first_kept - spans_.begin();
  spans_.erase(spans_.begin(), first_kept);
}

void LatencySpanBuffer::Add(LatencySpan span) {
  std::lock_guard lock(mu_);
  if (!config_.enabled) {
    ++dropped_disabled_;
    return;
  }
  // The clock is read once, so the default start time and the pruning cutoff agree.
  const auto now = now_();
  if (span.started_at == system_clock::time_point{}) span.started_at = now;
  span.correlation_id = trimmedOr(span.correlation_id, "unknown");
  // Pruning comes before the size check, so that expired spans count as evicted by age and do not
  // cost a live span its place.
  pruneLocked(now);
  // Removing one is enough: the size never exceeds max_spans, and only one span is added per call.
  if (static_cast<int64_t>(spans_.size()) >= config_.max_spans) {
    spans_.erase(spans_.begin());
    ++evicted_by_count_;
  }
  spans_.push_back(std::move(span));
}

// The early return for n of 0 or less also keeps the cast to size_t below from turning a negative
// n into a huge count.
std::vector<LatencySpan> LatencySpanBuffer::Recent(int n) {
  if (n <= 0) return {};
  std::lock_guard lock(mu_);
  if (!config_.enabled) return {};
  pruneLocked(now_());
  size_t take = std::min(spans_.size(), static_cast<size_t>(n));
  // Copies are returned, so the caller can read them after the lock is released. With 5 spans kept
  // and n of 2, these are the fourth and fifth.
  return std::vector<LatencySpan>(spans_.end() - static_cast<std::ptrdiff_t>(take), spans_.end());
}

LatencyBufferSummary LatencySpanBuffer::Summary() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // A disabled buffer never stores a span, so there is nothing to prune; its summary still reports
  // how many were dropped.
  if (config_.enabled) pruneLocked(now);
  LatencyBufferSummary s;
  s.enabled = config_.enabled;
  s.max_spans = config_.max_spans;
  s.max_age_seconds = std::chrono::duration_cast<std::chrono::seconds>(config_.max_age).count();
  s.retained_span_count = static_cast<int64_t>(spans_.size());
  // The age is that of the first stored span, and a start time ahead of the clock gives 0 through
  // ceilMillis.
  if (!spans_.empty()) s.oldest_span_age_ms = ceilMillis(now - spans_.front().started_at);
  s.evicted_by_count = evicted_by_count_;
  s.evicted_by_age = evicted_by_age_;
  s.dropped_disabled = dropped_disabled_;
  return s;
}

// The returned copy shares ownership, so the buffer stays alive for the caller even if it is
// replaced right after the lock is released.
std::shared_ptr<LatencySpanBuffer> DefaultLatencySpanBuffer() {
  auto& d = Default();
  std::shared_lock lock(d.mu);
  return d.buffer;
}

void ConfigureDefaultLatencySpanBuffer(bool enabled, int64_t max_spans, nanoseconds max_age) {
  // Built before the lock is taken, because reserving the span storage allocates and readers
  // should not wait for that.
  auto fresh = std::make_shared<LatencySpanBuffer>(
      LatencyDiagnosticsConfig{.enabled = enabled, .max_spans = max_spans, .max_age = max_age});
  auto& d = Default();
  {
    std::unique_lock lock(d.mu);
    d.buffer.swap(fresh);
  }
  // `fresh` now holds the old buffer, released outside the lock.
}

void LogLatencySpan(const base::Context& /*ctx*/, const log::Logger& logger, LatencySpan span) {
  if (logger.handler() == nullptr) return;
  // A duration equal to the threshold goes on: 150 ms against 150 ms is kept, 149 ms is not.
  if (span.threshold > nanoseconds::zero() && span.duration < span.threshold) return;
  // Stamped here from the system clock, so the buffer's Add finds a start time already set.
  if (span.started_at == system_clock::time_point{}) span.started_at = system_clock::now();

  std::vector<log::Attr> attrs;
  const bool log_it = span.log_mode != kLatencyLogModeDiagnosticOnly;
  const log::Level level = span.critical ? log::Level::kWarn : log::Level::kInfo;
  // The attributes are built only when the level is enabled, but the span is kept in either case.
  // This has to happen before the span is moved into the buffer below.
  if (log_it && logger.Enabled(level)) {
    // Nine is the most fixed attributes a record can have: seven that are always written plus the
    // optional result and error kind.
    attrs.reserve(9 + span.attrs.size());
    attrs.push_back(
        log::String("latency_correlation_id", trimmedOr(span.correlation_id, "unknown")));
    attrs.push_back(log::String("component", base::TrimSpace(span.component)));
    attrs.push_back(log::String("span", base::TrimSpace(span.span)));
    attrs.push_back(log::Int("duration_ms", ceilMillis(span.duration)));
    attrs.push_back(log::Int("threshold_ms", ceilMillis(span.threshold)));
    attrs.push_back(log::String("latency_owner", trimmedOr(span.owner, "unknown")));
    attrs.push_back(log::String("latency_impact", trimmedOr(span.impact, "unknown")));
    if (auto r = base::TrimSpace(span.result); !r.empty())
      attrs.push_back(log::String("result", r));
    if (auto k = base::TrimSpace(span.error_kind); !k.empty()) {
      attrs.push_back(log::String("error_kind", k));
    }
    for (auto& a : SafeLatencyAttrs(span.attrs)) attrs.push_back(std::move(a));
  }

  DefaultLatencySpanBuffer()->Add(std::move(span));
  if (!log_it) return;
  logger.Log(level, "latency span exceeded threshold", std::move(attrs));
}

// Filters before converting: the key test decides whether a value may be shown, and latencyAttr
// then whether it can be. The trimmed key is used for both the test and the output, so padding
// cannot hide a metric suffix.
std::vector<log::Attr> SafeLatencyAttrs(const LatencyAttrs& attrs) {
  std::vector<log::Attr> out;
  // std::map keeps its keys in ascending byte order already.
  for (const auto& [raw_key, value] : attrs) {
    std::string key(base::TrimSpace(raw_key));
    if (key.empty() || !isLatencyKeyAllowed(key, value)) continue;
    if (auto a = latencyAttr(key, value)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace velmora::observability
