// Reading a few members out of a streamed JSON record without building the
// document: the adapters' per-token path.
//
// A model stream is thousands of small JSON records of which an adapter
// needs two or three members; building each record's document costs more
// than the rest of the adapter together. `JSONScan` is the do-nothing base of
// an nlohmann SAX handler; a scanner derives from it, shadows the callbacks
// it cares about, and tracks where it is with `Path`.
//
//   struct MyScan : JSONScan {
//     bool key(std::string& k) { path.Key(k == "type" ? 1 : 0); return true; }
//     bool string(std::string& s) { if (path.At(1)) type = std::move(s); return true; }
//     ...
//   };
//   MyScan scan;
//   bool ok = nlohmann::json::sax_parse(text, &scan);  // false: not JSON (or the scan gave up)
//
// Include from .cc files only (it pulls in the full nlohmann header).
//
// Thread-safety: a scanner is used by one thread at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::llm {

// Every callback accepts and ignores; derived scanners shadow the ones they
// use (the SAX interface is resolved statically on the derived type).
struct JSONScan {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// Where a scanner is: a stack of the open containers, each named by the id
// the scanner gave it when it opened (kRoot for the document, kOther for
// anything it does not follow), and the id of the object member whose value
// comes next.
class ScanPath {
 public:
  static constexpr int kRoot = 0;
  static constexpr int kOther = -1;

  bool AtTop() const { return open_.empty(); }
  // The innermost open container's id, and whether it is a list.
  int Container() const { return open_.empty() ? kOther : open_.back().id; }
  bool InArray() const { return !open_.empty() && open_.back().array; }
  // The id of the member whose value comes next; kOther inside a list.
  int Member() const { return InArray() ? kOther : key_; }

  void Key(int id) { key_ = id; }
  void OpenObject(int id) { open_.push_back({id, false}); }
  void OpenArray(int id) { open_.push_back({id, true}); }
  void Close() {
    if (!open_.empty()) open_.pop_back();
    key_ = kOther;
  }

 private:
  struct Open {
    int id;
    bool array;
  };
  std::vector<Open> open_;
  int key_ = kOther;
};

}  // namespace velmora::llm
