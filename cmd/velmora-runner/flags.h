// The runner's command line: single- or double-dash flags, as the server and
// sandbox start commands write them.
//
//   FlagSet fs;
//   fs.String("engine-url", "Engine WS URL, ...");
//   fs.Bool("acp", "Enable ACP turn execution ...");
//   if (auto st = fs.Parse(args, err_out); !st) return st;   // usage already printed
//   std::string url = fs.StringValue("engine-url");
//
// Rules: one or two leading dashes; a string flag takes its value after "="
// or as the next argument; a switch is set by its presence or explicitly
// with "=true"/"=false" (also 1, t, T, TRUE, True and their false forms);
// "--" ends the flags; parsing stops at the first argument that is not a
// flag. `-h` and `-help` (unless defined) fail with ErrHelp after printing
// the usage; any other failure prints its message, then the usage.
//
// Thread-safety: one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::runnermain {

inline const base::Error ErrHelp = base::Error::New("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string usage);
  void Bool(std::string name, std::string usage);

  // Parses `args` (without the program name). On failure the message and
  // the usage have been written to `err`.
  base::Status Parse(const std::vector<std::string>& args, std::string& err);

  std::string StringValue(std::string_view name) const;
  bool BoolValue(std::string_view name) const;
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and each flag, sorted by name, with its usage.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string value;
  };
  base::Status parseOne(const std::vector<std::string>& args, size_t& i, bool& stop);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace velmora::runnermain
