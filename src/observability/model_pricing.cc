#include "observability/model_pricing.h"

#include <array>
#include <string>
#include <utility>

#include "base/strings.h"

namespace velmora::observability {
namespace {

struct Entry {
  std::string_view id;
  ModelPricing pricing;
};

// The reasoning price equals the output price (the free entry is all zeros).
constexpr ModelPricing P(double in, double out, double cr, double cw, int64_t window) {
  return ModelPricing{in, out, cr, cw, out, window};
}

constexpr std::array<Entry, 24> kTable = {{
    {"claude-opus-4-6-20260301", P(5.0, 25.0, 0.5, 6.25, 200000)},
    {"claude-opus-4-5-20260220", P(5.0, 25.0, 0.5, 6.25, 200000)},
    {"claude-opus-4-1-20260301", P(15.0, 75.0, 1.5, 18.75, 200000)},
    {"claude-opus-4-20250514", P(15.0, 75.0, 1.5, 18.75, 200000)},
    {"claude-sonnet-4-6-20260301", P(3.0, 15.0, 0.3, 3.75, 200000)},
    {"claude-sonnet-4-5-20260220", P(3.0, 15.0, 0.3, 3.75, 200000)},
    {"claude-sonnet-4-20250514", P(3.0, 15.0, 0.3, 3.75, 200000)},
    {"claude-3-7-sonnet-20250219", P(3.0, 15.0, 0.3, 3.75, 200000)},
    {"claude-3-5-sonnet-20241022", P(3.0, 15.0, 0.3, 3.75, 200000)},
    {"claude-haiku-4-5-20251001", P(1.0, 5.0, 0.1, 1.25, 200000)},
    {"claude-3-5-haiku-20241022", P(0.8, 4.0, 0.08, 1.0, 200000)},
    {"gpt-4.1", P(2.0, 8.0, 0.5, 2.0, 1000000)},
    {"gpt-4.1-mini", P(0.4, 1.6, 0.1, 0.4, 1000000)},
    {"gpt-4.1-nano", P(0.1, 0.4, 0.025, 0.1, 1000000)},
    {"gpt-4o", P(2.5, 10.0, 1.25, 2.5, 128000)},
    {"gpt-4o-mini", P(0.15, 0.6, 0.075, 0.15, 128000)},
    {"o1", P(15.0, 60.0, 7.5, 15.0, 200000)},
    {"o3", P(2.0, 8.0, 0.5, 2.0, 200000)},
    {"o3-mini", P(1.1, 4.4, 0.55, 1.1, 200000)},
    {"o4-mini", P(1.1, 4.4, 0.275, 1.1, 200000)},
    {"gemini-2.0-flash", P(0.1, 0.4, 0.025, 0.1, 1000000)},
    {"gemini-2.0-flash-exp", ModelPricing{0, 0, 0, 0, 0, 1000000}},
    {"gemini-1.5-flash", P(0.075, 0.3, 0.01875, 0.075, 1000000)},
    {"gemini-1.5-pro", P(1.25, 5.0, 0.3125, 1.25, 2000000)},
}};

struct Family {
  std::string_view spelling;
  std::string_view other_spelling;
  std::string_view entry;
};

// Order matters: a family is tested before any shorter family it contains.
constexpr std::array<Family, 11> kClaudeFamilies = {{
    {"claude-opus-4-6", "claude-opus-4.6", "claude-opus-4-6-20260301"},
    {"claude-opus-4-5", "claude-opus-4.5", "claude-opus-4-5-20260220"},
    {"claude-opus-4-1", "claude-opus-4.1", "claude-opus-4-1-20260301"},
    {"claude-opus-4", "claude-4-opus", "claude-opus-4-20250514"},
    {"claude-sonnet-4-6", "claude-sonnet-4.6", "claude-sonnet-4-6-20260301"},
    {"claude-sonnet-4-5", "claude-sonnet-4.5", "claude-sonnet-4-5-20260220"},
    {"claude-sonnet-4", "claude-4-sonnet", "claude-sonnet-4-20250514"},
    {"claude-3-7-sonnet", "claude-3.7-sonnet", "claude-3-7-sonnet-20250219"},
    {"claude-3-5-sonnet", "claude-3.5-sonnet", "claude-3-5-sonnet-20241022"},
    {"claude-haiku-4-5", "claude-haiku-4.5", "claude-haiku-4-5-20251001"},
    {"claude-3-5-haiku", "claude-3.5-haiku", "claude-3-5-haiku-20241022"},
}};

constexpr std::array<std::string_view, 12> kPrefixFamilies = {
    "gpt-4.1-nano", "gpt-4.1-mini",     "gpt-4.1",          "gpt-4o-mini",
    "gpt-4o",       "o4-mini",          "o3-mini",          "o3",
    "o1",           "gemini-2.0-flash", "gemini-1.5-flash", "gemini-1.5-pro",
};

const ModelPricing* Find(std::string_view id) {
  for (const Entry& e : kTable) {
    if (e.id == id) return &e.pricing;
  }
  return nullptr;
}

}  // namespace

ModelPricing GetPricing(std::string_view model) {
  if (const ModelPricing* p = Find(model)) return *p;
  const std::string lower = base::ToLowerASCII(model);
  if (const ModelPricing* p = Find(lower)) return *p;
  for (const Family& f : kClaudeFamilies) {
    if (lower.find(f.spelling) != std::string::npos ||
        lower.find(f.other_spelling) != std::string::npos) {
      return *Find(f.entry);
    }
  }
  for (std::string_view prefix : kPrefixFamilies) {
    if (lower.starts_with(prefix)) return *Find(prefix);
  }
  return ModelPricing{};
}

double CalculateDetailedCost(std::string_view model, int64_t input, int64_t output,
                             int64_t cache_read, int64_t cache_write, int64_t reasoning) {
  const ModelPricing p = GetPricing(model);
  return static_cast<double>(input) * p.input_per_1m / 1000000 +
         static_cast<double>(output) * p.output_per_1m / 1000000 +
         static_cast<double>(cache_read) * p.cache_read_per_1m / 1000000 +
         static_cast<double>(cache_write) * p.cache_write_per_1m / 1000000 +
         static_cast<double>(reasoning) * p.reasoning_per_1m / 1000000;
}

}  // namespace velmora::observability
