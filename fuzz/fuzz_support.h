// What the harnesses of fuzz/ share: a property check that stops the run
// with a message, and a reader that splits one fuzz input into parts.
//
//   FuzzReader in(data, size);
//   uint8_t mode = in.Byte();
//   std::string_view pattern = in.Part();  // up to the next "\0\1" separator
//   FUZZ_CHECK(result.size() <= limit, "result of {} bytes", result.size());
//
// A failed FUZZ_CHECK aborts, so libFuzzer saves the input as a crash.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                              \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "property failed: %s (%s:%d): %s\n", #cond, __FILE__, __LINE__, \
                   ::fmt::format(__VA_ARGS__).c_str());                                    \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace velmora::fuzz {

class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The bytes up to the next separator "\0\1" (dropped), or all the rest.
  std::string_view Part() {
    size_t at = rest_.find(std::string_view("\0\1", 2));
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 2);
    return out;
  }

  // Up to `n` bytes.
  std::string_view Take(size_t n) {
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }

  std::string_view Rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace velmora::fuzz
