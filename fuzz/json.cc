// base::ParseJSON and ParseOrderedJSON against a counting reader of the same
// text: a text is taken exactly when it is JSON within the depth and value
// caps, what is taken dumps and parses back to the same value, and the tree
// it grows into stays within a small multiple of the text's size. The scan
// that builds nothing (base::ScanJSON) takes exactly what ParseJSON takes,
// and a text it finds compact is the compact form's own bytes.
#include "base/json.h"

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "fuzz/fuzz_support.h"

namespace {

using velmora::base::JSONLimits;

// Counts values, keys and the deepest nesting as nlohmann's own reader sees
// them, with no cap of its own.
struct Counter : nlohmann::json_sax<nlohmann::json> {
  size_t values = 0;
  size_t depth = 0;
  size_t max_depth = 0;

  bool value() {
    ++values;
    return true;
  }
  bool open() {
    ++values;
    max_depth = std::max(max_depth, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override {
    ++values;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

struct Nothing final : velmora::base::JSONShapeObserver {
  bool Value(int, Kind) override { return true; }
  bool Key(int, std::string_view) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::FuzzReader in(data, size);
  // The first two bytes pick the caps, so both edges get reached.
  JSONLimits limits{.max_depth = 1 + in.Byte() % 64, .max_values = 1 + size_t{in.Byte()} * 4};
  std::string_view text = in.Rest();

  Counter counter;
  // JSON text never holds a NUL byte (in a string it must be escaped), but
  // nlohmann's reader stops at one as at the end of the text.
  bool well_formed = text.find('\0') == std::string_view::npos &&
                     nlohmann::json::sax_parse(text.begin(), text.end(), &counter,
                                               nlohmann::json::input_format_t::json, true);
  bool within = counter.max_depth <= static_cast<size_t>(limits.max_depth) &&
                counter.values <= limits.max_values;

  const size_t before = __sanitizer_get_current_allocated_bytes();
  auto parsed = velmora::base::ParseJSON(text, limits);
  const size_t held = __sanitizer_get_current_allocated_bytes() - before;
  FUZZ_CHECK(parsed.has_value() == (well_formed && within),
             "taken={} well_formed={} depth={} values={} ({})", parsed.has_value(), well_formed,
             counter.max_depth, counter.values, parsed ? "" : parsed.error().message());
  Nothing nothing;
  const bool scanned =
      velmora::base::ScanJSON(text, limits, nothing) == velmora::base::JSONScan::kValid;
  FUZZ_CHECK(scanned == parsed.has_value(), "the scan says {}, the parser {}", scanned,
             parsed.has_value());
  if (velmora::base::IsCompactJSON(text)) {
    std::string compact;
    FUZZ_CHECK(velmora::base::AppendCompactJSON(compact, text) && compact == text,
               "taken as compact but compacts to {}", compact);
  }
  auto ordered = velmora::base::ParseOrderedJSON(text, limits);
  FUZZ_CHECK(ordered.has_value() == parsed.has_value(), "the ordered reader disagrees");
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message().starts_with("invalid JSON"), "error text {}",
               parsed.error().message());
    return 0;
  }
  // A value costs at most a map node and a string header; the text spends at
  // least two bytes on each.
  FUZZ_CHECK(held <= 64 * text.size() + 4096, "{} bytes of text hold {} bytes", text.size(), held);

  std::string dumped = velmora::base::DumpJSON(*parsed);
  auto again = velmora::base::ParseJSON(dumped, JSONLimits{});
  FUZZ_CHECK(again.has_value(), "the dump does not parse back: {}", dumped);
  // NaN cannot come from JSON text, so equality is exact.
  FUZZ_CHECK(*again == *parsed, "the dump parses to another value: {}", dumped);
  // One round may still change a spelling ("-0.0" is written "-0", which
  // reads back as the integer 0); after that the text is fixed.
  std::string second = velmora::base::DumpJSON(*again);
  auto third = velmora::base::ParseJSON(second, JSONLimits{});
  FUZZ_CHECK(third && velmora::base::DumpJSON(*third) == second, "dumping is not stable: {}",
             second);
  std::string ordered_dump = velmora::base::DumpJSON(*ordered);
  auto from_ordered = velmora::base::ParseJSON(ordered_dump, JSONLimits{});
  FUZZ_CHECK(from_ordered && *from_ordered == *parsed, "the ordered value differs: {}",
             ordered_dump);
  return 0;
}
