/*
 * Encodes an Event as the newline-separated envelope the client POSTs, and holds the helpers that
 * fill or filter its parts. CaptureStacktrace turns raw return addresses into Frames, which
 * EncodeEnvelope later writes as JSON. IsSensitiveHeaderName and RedactQuery share one word list,
 * matched as fragments regardless of ASCII case, to keep credentials out of reports.
 */
#include "base/sentry/event.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/time_text.h"

namespace velmora::sentry {

namespace {

using nlohmann::ordered_json;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Words that mark a name (header or query parameter) as possibly holding a
// credential. Broad on purpose: a dropped harmless header costs nothing.
constexpr std::string_view kSensitiveWords[] = {"token", "secret", "session",  "key",
                                                "auth",  "cookie", "password", "csrf"};

// Matches anywhere in the name: "X-Api-Key" is caught by "key", while "X-Trace" contains none of
// the words.
bool looksSensitive(std::string_view name) {
  std::string lower = lowerASCII(name);
  for (std::string_view word : kSensitiveWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. Names it cannot
// decode, such as plain C functions, come back unchanged.
std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return (status == 0 && out) ? std::string(out.get()) : name;
}

// Parses one backtrace_symbols line: "binary(function+0x1a) [0x55d0c0ffee]".
Frame parseSymbolLine(std::string_view line, void* addr) {
  Frame f;
  f.instruction_addr = fmt::format("{}", addr);
  size_t open = line.find('(');
  size_t close = line.find(')', open == std::string_view::npos ? 0 : open);
  // Lines without a "(...)" part, including an empty one, still give a frame with the address and
  // whatever precedes the first space.
  if (open == std::string_view::npos || close == std::string_view::npos) {
    f.package = std::string(line.substr(0, line.find(' ')));
    return f;
  }
  f.package = std::string(line.substr(0, open));
  std::string_view inside = line.substr(open + 1, close - open - 1);
  // For "app(_Z3foov+0x1a) [0x55]" this takes "_Z3foov", shown as "foo()". For "app(+0x1a) [0x55]"
  // it is empty, and function stays unset.
  std::string_view symbol = inside.substr(0, inside.find('+'));
  if (!symbol.empty()) f.function = demangle(std::string(symbol));
  return f;
}

ordered_json framesJSON(const std::vector<Frame>& frames) {
  ordered_json list = ordered_json::array();
  for (const Frame& f : frames) {
    ordered_json j = ordered_json::object();
    if (!f.function.empty()) j["function"] = f.function;
    if (!f.package.empty()) j["package"] = f.package;
    j["instruction_addr"] = f.instruction_addr;
    list.push_back(std::move(j));
  }
  return ordered_json{{"frames", std::move(list)}};
}

// The visitor keeps the JSON type of the stored alternative, so an int64_t 3 is written as the
// number 3, not as a string.
ordered_json extraJSON(const ExtraValue& v) {
  return std::visit([](const auto& x) { return ordered_json(x); }, v);
}

// Never throws: invalid UTF-8 in a message or header becomes U+FFFD.
std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

bool IsSensitiveHeaderName(std::string_view name) {
  // The fixed names are covered by the word list; they stay listed for the reader.
  static constexpr std::string_view kNames[] = {"authorization", "proxy-authorization", "cookie",
                                                "set-cookie", "velmora-session"};
  std::string lower = lowerASCII(name);
  for (std::string_view n : kNames) {
    if (lower == n) return true;
  }
  return looksSensitive(name);
}

// Filters values only and keeps names, order and separators: "a=1&token=x&b" becomes
// "a=1&token=[Filtered]&b". A part without "=" has no value to hide and is copied whole.
std::string RedactQuery(std::string_view query) {
  std::string out;
  while (true) {
    size_t amp = query.find('&');
    // On the last pair amp is npos, and substr then takes the rest of the query.
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (eq != std::string_view::npos && looksSensitive(name)) {
      out.append(name);
      out.append("=[Filtered]");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Besides itself it leaves out skip further frames: with skip = 1 the loop ends at index 2. Stacks
// deeper than kMaxFrames lose their outermost calls, and one too short for the skip gives an empty
// list.
std::vector<Frame> CaptureStacktrace(int skip) {
  constexpr int kMaxFrames = 64;
  void* addrs[kMaxFrames];
  int n = backtrace(addrs, kMaxFrames);
  // backtrace_symbols returns one malloc'd block holding both the pointers and the strings, so
  // only the array is freed. It may return null, in which case the frames carry just their
  // addresses.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(addrs, n), std::free);
  std::vector<Frame> frames;
  // Frame 0 is this function.
  for (int i = n - 1; i >= 1 + skip; --i) {
    std::string_view line = symbols ? std::string_view(symbols.get()[i]) : std::string_view();
    frames.push_back(parseSymbolLine(line, addrs[i]));
  }
  return frames;
}

// The result is three lines: envelope header, item header, event JSON. The ordered JSON type keeps
// keys in the order they are set here.
std::string EncodeEnvelope(const Event& event, std::chrono::system_clock::time_point sent_at) {
  ordered_json ev = ordered_json::object();
  ev["event_id"] = event.event_id;
  ev["timestamp"] = base::FormatTimeTextNano(event.timestamp);
  ev["platform"] = "native";
  ev["level"] = event.level;
  if (!event.logger.empty()) ev["logger"] = event.logger;
  if (!event.release.empty()) ev["release"] = event.release;
  if (!event.environment.empty()) ev["environment"] = event.environment;
  ev["tags"] = ordered_json::object();
  for (const auto& [k, v] : event.tags) ev["tags"][k] = v;
  ev["extra"] = ordered_json::object();
  for (const auto& [k, v] : event.extra) ev["extra"][k] = extraJSON(v);
  // An exception takes the place of the message: when both are set, event.message is not written.
  if (event.exception) {
    ordered_json value = ordered_json::object();
    value["type"] = event.exception->type;
    value["value"] = event.exception->value;
    if (!event.exception->stacktrace.empty()) {
      value["stacktrace"] = framesJSON(event.exception->stacktrace);
    }
    // A braced list of string and value pairs becomes an object, so this gives {"values":
    // [value]}; array() makes the inner list explicitly an array.
    ev["exception"] = ordered_json{{"values", ordered_json::array({std::move(value)})}};
  } else {
    ev["message"] = ordered_json{{"formatted", event.message}};
  }
  if (!event.thread_stacktrace.empty()) {
    ordered_json thread = ordered_json::object();
    thread["current"] = true;
    thread["stacktrace"] = framesJSON(event.thread_stacktrace);
    ev["threads"] = ordered_json{{"values", ordered_json::array({std::move(thread)})}};
  }
  if (event.request) {
    ordered_json req = ordered_json::object();
    // Method, URL and query string are written as the caller set them; only the headers are
    // filtered here.
    req["method"] = event.request->method;
    req["url"] = event.request->url;
    if (!event.request->query_string.empty()) req["query_string"] = event.request->query_string;
    ordered_json headers = ordered_json::object();
    for (const auto& [name, value] : event.request->headers) {
      if (IsSensitiveHeaderName(name)) continue;  // a second guard; callers filter first
      headers[name] = value;
    }
    req["headers"] = std::move(headers);
    ev["request"] = std::move(req);
  }

  // Dumped before the item header is built, because length must be the byte count of the final
  // text. Replacing invalid UTF-8 can change that size, as U+FFFD takes three bytes.
  std::string payload = dump(ev);
  ordered_json envelope_header = ordered_json::object();
  envelope_header["event_id"] = event.event_id;
  envelope_header["sent_at"] = base::FormatTimeTextNano(sent_at);
  ordered_json item_header = ordered_json::object();
  item_header["type"] = "event";
  item_header["length"] = payload.size();

  std::string out = dump(envelope_header);
  out += '\n';
  out += dump(item_header);
  out += '\n';
  // The compact dump escapes line breaks inside strings, so the payload stays on one line.
  out += payload;
  out += '\n';
  return out;
}

}  // namespace velmora::sentry
