// The built-in table of language-model prices and context windows, and the
// cost of a turn's token counts under it.
//
//   ModelPricing p = GetPricing("claude-sonnet-4-5-20260220");
//   double cost = CalculateDetailedCost(model, in, out, cache_read, cache_write, reasoning);
//
// A model the table does not know prices at 0 and has context window 0.
// Thread-safety: pure functions over a constant table.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::observability {

// Prices per million tokens, in one currency-neutral unit.
struct ModelPricing {
  double input_per_1m = 0;
  double output_per_1m = 0;
  double cache_read_per_1m = 0;
  double cache_write_per_1m = 0;
  double reasoning_per_1m = 0;
  int64_t context_window = 0;
};

// Exact id, then the lower-cased id, then the Claude families anywhere in
// the id, then the other families at its start; else all zeros. The longer
// family is always tried before a shorter one it contains.
ModelPricing GetPricing(std::string_view model);

// Sum of the five per-token terms of GetPricing(model), each divided on its
// own and added left to right; not rounded.
double CalculateDetailedCost(std::string_view model, int64_t input, int64_t output,
                             int64_t cache_read, int64_t cache_write, int64_t reasoning);

}  // namespace velmora::observability
