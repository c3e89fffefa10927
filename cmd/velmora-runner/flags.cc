#include "flags.h"

#include <fmt/format.h>

#include <optional>

#include "base/quote.h"

namespace velmora::runnermain {

namespace {

// The boolean spellings a switch accepts after "=".
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{.is_bool = false, .usage = std::move(usage)};
}

void FlagSet::Bool(std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{.is_bool = true, .usage = std::move(usage), .value = "false"};
}

std::string FlagSet::StringValue(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? "" : it->second.value;
}

bool FlagSet::BoolValue(std::string_view name) const { return StringValue(name) == "true"; }

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage + "\n";
  }
  return out;
}

base::Status FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    bool stop = false;
    if (auto st = parseOne(args, i, stop); !st) {
      if (!base::Is(st.error(), ErrHelp)) err += st.error().message() + "\n";
      err += Usage();
      return st;
    }
    if (stop) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

base::Status FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return base::Ok();
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++i;
      stop = true;
      return base::Ok();
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(base::Errorf("bad flag syntax: {}", arg));
  }
  ++i;
  std::optional<std::string> value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return base::Fail(ErrHelp);
    return base::Fail(base::Errorf("flag provided but not defined: -{}", name));
  }
  Flag& f = it->second;
  if (f.is_bool) {
    if (!value) {
      f.value = "true";
      return base::Ok();
    }
    auto b = parseBool(*value);
    if (!b) {
      return base::Fail(
          base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
    }
    f.value = *b ? "true" : "false";
    return base::Ok();
  }
  if (!value) {
    if (i >= args.size()) return base::Fail(base::Errorf("flag needs an argument: -{}", name));
    value = args[i++];
  }
  f.value = *value;
  return base::Ok();
}

}  // namespace velmora::runnermain
