/*
 * Turns log records into lines or passes them on to several handlers. The text and JSON helpers
 * append to a string given by the caller, so the same attribute code serves Handle, for a record's
 * own attributes, and WithAttrs, which formats added attributes once into the preformatted_ text
 * of a copied handler. Handle puts that text between the message and the record's attributes and
 * gives the finished line to the writer in one call. Handle changes no member, so concurrent calls
 * on one handler meet only in the writer.
 */
#include "base/log/handlers.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "base/quote.h"
#include "base/time_text.h"

namespace velmora::log {

namespace {

// ---- text -----------------------------------------------------------------

// Whether a text key or value must be quoted: empty, or holding a blank, '=',
// '"', a control character or (outside ASCII) anything Quote would escape.
// A lone backslash does not force quoting, so Windows-style paths stay bare.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  bool non_ascii = false;
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative and pass for
  // control characters below.
  for (unsigned char c : s) {
    // One byte cannot tell printable UTF-8 from the rest, so the verdict waits; the scan goes on
    // because a later ASCII character may settle it.
    if (c >= 0x80) {
      non_ascii = true;
      continue;
    }
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  if (!non_ascii) return false;
  // Quote escapes exactly the non-printable runes and invalid bytes; compare
  // without the backslashes (which it would escape too).
  std::string probe;
  probe.reserve(s.size());
  for (char c : s) {
    if (c != '\\') probe += c;
  }
  return base::Quote(probe).size() != probe.size() + 2;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

void appendTextValue(std::string& out, const Value& v) {
  // A new Kind needs a case here and in appendJSONValue: without one nothing follows the key,
  // which in JSON breaks the whole line.
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kString:
      appendTextString(out, v.string());
      return;
    case Value::Kind::kInt64:
      out += std::to_string(v.int64());
      return;
    case Value::Kind::kUint64:
      out += std::to_string(v.uint64());
      return;
    case Value::Kind::kFloat64:
      out += base::FormatFloatG(v.float64());
      return;
    case Value::Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Value::Kind::kDuration:
      out += base::FormatDuration(v.duration());
      return;
    case Value::Kind::kTime:
      out += base::FormatRFC3339MilliLocal(v.time());
      return;
    case Value::Kind::kError:
      appendTextString(out, v.error().message());
      return;
  }
}

void appendTextAttr(std::string& out, const Attr& a) {
  // The leading blank lets attributes be joined to the message, and to each other, with no check
  // for a first one.
  out += ' ';
  appendTextString(out, a.key);
  out += '=';
  appendTextValue(out, a.value);
}

// ---- JSON -----------------------------------------------------------------

void appendJSONString(std::string& out, std::string_view s) {
  // Plain ASCII needs no escaping; everything else goes through the shared
  // encoder so log files escape exactly like the API's JSON.
  bool plain = true;
  for (unsigned char c : s) {
    // '<', '>' and '&' are legal in JSON strings, but the shared encoder escapes them, so they
    // must not take the fast path.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += base::DumpJSON(nlohmann::json(std::string(s)));
}

// A float as JSON number text: shortest digits, plain
// notation unless the magnitude is below 1e-6 or at least 1e21, exponents
// without leading zeros ("1e-7", "1e+21"). Non-finite values have no JSON
// form; they are written as strings so the line stays valid.
void appendJSONFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    appendJSONString(out, base::FormatFloatG(f));
    return;
  }
  const double abs = std::fabs(f);
  // Zero is below 1e-6 too; the test for it keeps it "0" rather than an exponent form.
  const bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Large enough because fixed notation is used only from 1e-6 up to below 1e21; a wider range
  // could need hundreds of digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exp_form) {
    // to_chars writes at least two exponent digits. For "1e-07" the first part is "1e-" and the
    // digits "07" lose their zero, giving "1e-7"; "1e+21" is unchanged.
    size_t e = text.find('e');
    out.append(text.substr(0, e + 2));  // mantissa, 'e' and sign
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  out.append(text);
}

void appendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kString:
      appendJSONString(out, v.string());
      return;
    case Value::Kind::kInt64:
      out += std::to_string(v.int64());
      return;
    case Value::Kind::kUint64:
      out += std::to_string(v.uint64());
      return;
    case Value::Kind::kFloat64:
      appendJSONFloat(out, v.float64());
      return;
    case Value::Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Value::Kind::kDuration:
      out += std::to_string(v.duration().count());
      return;
    case Value::Kind::kTime:
      appendJSONString(out, base::FormatRFC3339NanoLocal(v.time()));
      return;
    case Value::Kind::kError:
      appendJSONString(out, v.error().message());
      return;
  }
}

void appendJSONAttr(std::string& out, const Attr& a) {
  // The comma can come first because Handle has already written "time", "level" and "msg" before
  // any attribute.
  out += ',';
  appendJSONString(out, a.key);
  out += ':';
  appendJSONValue(out, a.value);
}

base::Status writeLine(Writer& out, const std::string& line) {
  auto written = out.Write(line);
  if (!written) return base::Fail(written.error());
  return base::Ok();
}

}  // namespace

// ---- TextHandler ----------------------------------------------------------

bool TextHandler::Enabled(Level level) const {
  // Levels compare as numbers, so those between the named ones work: with a minimum of kWarn (4),
  // 5 passes and 3 does not.
  return static_cast<int>(level) >= static_cast<int>(min_level_);
}

base::Status TextHandler::Handle(const Record& record) {
  std::string line;
  // Only an estimate to save reallocations; longer attributes just make the string grow.
  line.reserve(96 + record.message.size() + preformatted_.size() + 24 * record.attrs.size());
  line += "time=";
  line += base::FormatRFC3339MilliLocal(record.time);
  line += " level=";
  line += LevelName(record.level);
  line += " msg=";
  appendTextString(line, record.message);
  line += preformatted_;
  for (const Attr& a : record.attrs) appendTextAttr(line, a);
  // The newline goes out in the same Write as the line; written apart, another thread's line could
  // come between them.
  line += '\n';
  return writeLine(out_, line);
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  // The copy takes over the text of earlier attributes and refers to the same writer, while this
  // handler and loggers using it stay as they were.
  auto h = std::make_shared<TextHandler>(*this);
  for (const Attr& a : attrs) appendTextAttr(h->preformatted_, a);
  return h;
}

// ---- JSONHandler ----------------------------------------------------------

bool JSONHandler::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(min_level_);
}

base::Status JSONHandler::Handle(const Record& record) {
  std::string line;
  line.reserve(128 + record.message.size() + preformatted_.size() + 24 * record.attrs.size());
  line += "{\"time\":";
  appendJSONString(line, base::FormatRFC3339NanoLocal(record.time));
  line += ",\"level\":";
  appendJSONString(line, LevelName(record.level));
  line += ",\"msg\":";
  appendJSONString(line, record.message);
  line += preformatted_;
  for (const Attr& a : record.attrs) appendJSONAttr(line, a);
  line += "}\n";
  return writeLine(out_, line);
}

std::shared_ptr<Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  // As in TextHandler, but the stored text is a run of members such as ,"service":"s","n":1 and is
  // not valid JSON until Handle puts it inside the braces.
  auto h = std::make_shared<JSONHandler>(*this);
  for (const Attr& a : attrs) appendJSONAttr(h->preformatted_, a);
  return h;
}

// ---- FanoutHandler --------------------------------------------------------

bool FanoutHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

base::Status FanoutHandler::Handle(const Record& record) {
  std::vector<base::Error> errors;
  for (const auto& h : handlers_) {
    // Needed although the caller has checked Enabled: the fan-out is enabled as soon as one
    // handler is, so others may still refuse this level.
    if (!h->Enabled(record.level)) continue;
    Record copy = record;  // each handler gets its own, so none sees another's changes
    if (auto st = h->Handle(copy); !st) errors.push_back(st.error());
  }
  if (errors.empty()) return base::Ok();
  // A lone error is passed on as it is; only two or more are joined.
  if (errors.size() == 1) return base::Fail(errors.front());
  return base::Fail(base::Error::Join(errors));
}

std::shared_ptr<Handler> FanoutHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> next;
  next.reserve(handlers_.size());
  // attrs is copied for each handler; moving it would leave nothing for the handlers after the
  // first.
  for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(next));
}

}  // namespace velmora::log
