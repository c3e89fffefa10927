/*
 * Checks a posted feedback report, forwards it as one JSON request to a configured endpoint and
 * reduces the reply to a few fixed answers. A request is first charged to its client address, then
 * its body is turned into either an upstream body or a refusal, and only after that is the
 * endpoint looked at and called. The address and file-name rules used on the way can also be
 * called on their own. Copies of a handler share one state, in which the limiter's windows change
 * from request to request under a mutex.
 */
#include "api/relays/feedback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "api/serving/json_writer.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;

constexpr size_t kFeedbackReplyBytes = 1 << 20;

// Counts characters, not bytes, so "é" is one although it takes two bytes. The loop relies on
// DecodeRune giving a width of at least one for text that is not empty.
size_t countRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

// The argument is unsigned because std::isalnum is undefined for negative values, which a plain
// char can hold. Dots, blanks, "@", commas and angle brackets are not in the set; callers that
// accept one of them test for it themselves.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in names and domains
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // i is at least 1 here, because a leading dot was refused above, so looking back one place
      // stays inside the text.
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(c)) {
      return false;
    }
  }
  return true;
}

// The end of a quoted string starting at s[0] == '"', or npos.
size_t quotedEnd(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The character after a backslash is skipped unread, so an escaped quote does not end the
    // string: in "a\"b" the quotes stand at 0, 3 and 5, and 5 is returned. A backslash at the very
    // end leaves the string unclosed.
    if (c == '\\') {
      if (++i >= s.size()) return std::string_view::npos;
    } else if (c == '"') {
      return i;
    } else if (c < 0x20 && c != '\t') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

bool isAddrSpec(std::string_view s) {
  size_t at;
  // A quoted local part may itself contain "@", so its closing quote is found first and the "@"
  // must follow it directly.
  if (s.starts_with('"')) {
    size_t end = quotedEnd(s);
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != '@') return false;
    at = end + 1;
  } else {
    // Splitting at the last "@" leaves any earlier one in the local part, where isDotAtom refuses
    // it: "ann@@example.test" gives "ann@".
    at = s.rfind('@');
    if (at == std::string_view::npos || !isDotAtom(s.substr(0, at))) return false;
  }
  std::string_view domain = s.substr(at + 1);
  // A domain in brackets is checked for its characters only, not as an IP address. Fewer than
  // three characters means "[]" or a lone bracket, which hold nothing.
  if (domain.starts_with('[')) {
    if (!domain.ends_with(']') || domain.size() < 3) return false;
    for (char c : domain.substr(1, domain.size() - 2)) {
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) return false;
    }
    return true;
  }
  return isDotAtom(domain);
}

// A display name: words of atext (and dots, as mail programs write them) or
// quoted strings, separated by blanks.
bool isDisplayName(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty()) {
    if (s.starts_with('"')) {
      size_t end = quotedEnd(s);
      if (end == std::string_view::npos) return false;
      s.remove_prefix(end + 1);
    } else {
      unsigned char c = static_cast<unsigned char>(s.front());
      // A comma outside quotes ends in refusal, so Lee, Ann must be written as "Lee, Ann". A
      // second "<" is refused here too, which keeps two addresses from passing as one.
      if (!isAtext(c) && c != '.' && c != ' ' && c != '\t') return false;
      s.remove_prefix(1);
    }
  }
  return true;
}

struct Attachment {
  std::string file_name;
  std::string content_type;
  std::string content_base64;
};

// Both members go to the client as they are, so the message must be fit for a caller to read.
struct Refusal {
  int status;
  std::string message;
};

// A text member, null or absent as "".
bool textMember(const ordered_json& obj, const char* key, std::string& out) {
  // False means the wrong type only. An absent or null member leaves out as it was, so callers
  // pass in an empty string.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unknown members are refused, not dropped, so a misspelt name is noticed by the sender. The
// callers have already made sure that obj is an object.
bool onlyKeys(const ordered_json& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : obj.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return false;
  }
  return true;
}

// Builds the upstream body from the request, or the refusal.
std::variant<ordered_json, Refusal> buildUpstreamBody(std::string_view body) {
  // The shape of the whole body is checked before any content. A report with both an empty message
  // and an unknown member is therefore "invalid request body", not "message is required".
  const Refusal invalid{400, "invalid request body"};
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed || !parsed->is_object() ||
      !onlyKeys(*parsed, {"message", "email", "context", "attachments"})) {
    return invalid;
  }
  const ordered_json& in = *parsed;
  std::string message, email;
  if (!textMember(in, "message", message) || !textMember(in, "email", email)) return invalid;
  ordered_json context;
  if (auto it = in.find("context"); it != in.end() && !it->is_null()) {
    if (!it->is_object()) return invalid;
    context = *it;
  }
  // Points into parsed, which lives until this function returns, so large attachments are not
  // copied.
  const ordered_json* attachments = nullptr;
  if (auto it = in.find("attachments"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return invalid;
    for (const auto& a : *it) {
      if (!a.is_object() || !onlyKeys(a, {"file_name", "content_type", "content_base64"})) {
        return invalid;
      }
      std::string ignored;
      if (!textMember(a, "file_name", ignored) || !textMember(a, "content_type", ignored) ||
          !textMember(a, "content_base64", ignored)) {
        return invalid;
      }
    }
    attachments = &*it;
  }

  // Trimming comes before counting, so blanks around the text do not use up the 5000 characters.
  message = base::Trimmed(message);
  if (message.empty()) return Refusal{400, "message is required"};
  if (countRunes(message) > kFeedbackMessageMaxChars) {
    return Refusal{400,
                   fmt::format("message exceeds {} character limit", kFeedbackMessageMaxChars)};
  }
  // An address of blanks only counts as not given and is left out of the upstream body.
  email = base::Trimmed(email);
  if (!email.empty() && !isFeedbackEmail(email)) {
    return Refusal{400, "email must be a valid email address"};
  }

  ordered_json kept = ordered_json::array();
  if (attachments) {
    // Counted before any is decoded: five large files cost no decoding.
    if (attachments->size() > kFeedbackMaxAttachments) {
      return Refusal{400, fmt::format("attachments exceed {} file limit", kFeedbackMaxAttachments)};
    }
    for (const auto& a : *attachments) {
      std::string file_name, content_type, content;
      (void)textMember(a, "file_name", file_name);  // types checked above
      (void)textMember(a, "content_type", content_type);
      (void)textMember(a, "content_base64", content);
      // The cleaned name is what gets tested: "logs/" is not empty as sent but has no last
      // element, so it is refused.
      std::string name = sanitizeFeedbackAttachmentName(file_name);
      if (name.empty()) return Refusal{400, "attachment file_name is required"};
      std::string_view encoded = base::TrimSpace(content);
      if (encoded.empty()) return Refusal{400, "attachment content_base64 is required"};
      // Past this length the decoded bytes would be over the limit anyway.
      if (encoded.size() > (kFeedbackAttachmentMaxBytes / 3 + 1) * 4 + encoded.size() / 64 + 2) {
        return Refusal{400, fmt::format("attachment {} exceeds {} byte limit", base::Quote(name),
                                        kFeedbackAttachmentMaxBytes)};
      }
      auto decoded = base::Base64Decode(encoded);
      if (!decoded) {
        return Refusal{
            400, fmt::format("attachment {} must use valid base64 content", base::Quote(name))};
      }
      if (decoded->empty()) {
        return Refusal{400, fmt::format("attachment {} cannot be empty", base::Quote(name))};
      }
      if (decoded->size() > kFeedbackAttachmentMaxBytes) {
        return Refusal{400, fmt::format("attachment {} exceeds {} byte limit", base::Quote(name),
                                        kFeedbackAttachmentMaxBytes)};
      }
      ordered_json out = {{"file_name", name}};
      std::string type = base::Trimmed(content_type);
      if (!type.empty()) out["content_type"] = type;
      // The endpoint gets a new encoding of the decoded bytes, not the client's own text.
      out["content_base64"] = base::Base64Encode(*decoded);
      kept.push_back(std::move(out));
    }
  }

  // Optional members are left out when empty instead of being sent as null or "", so a message
  // with "context": {} goes out as the message alone.
  ordered_json up = {{"message", message}};
  if (!email.empty()) up["email"] = email;
  if (context.is_object() && !context.empty()) up["context"] = std::move(context);
  if (!kept.empty()) up["attachments"] = std::move(kept);
  return up;
}

// A fixed one-minute window of requests per client address.
class RateLimiter {
 public:
  RateLimiter(int per_minute, std::function<std::chrono::steady_clock::time_point()> now)
      : per_minute_(per_minute), now_(std::move(now)) {}

  bool Allow(const std::string& client) {
    // Returning before the lock means that a limiter that is switched off stores no addresses.
    if (per_minute_ <= 0) return true;
    std::lock_guard lock(mu_);
    const auto now = now_();
    // Ended windows are cleared only once more than 4096 addresses are held, so most calls avoid
    // the walk through the map. Windows still running must stay, since erasing one would give its
    // address a new allowance.
    if (windows_.size() > 4096) {
      std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= kWindow; });
    }
    Window& win = windows_[client];
    // A count of 0 marks an address just added to the map; its start is still the clock's epoch
    // and says nothing about its age.
    if (win.count == 0 || now - win.start >= kWindow) win = {.start = now, .count = 0};
    // With a limit of 10 the tenth call passes and the eleventh does not. Refused calls are
    // counted too but leave the start alone, so waiting out the minute is enough to be let in
    // again.
    return ++win.count <= per_minute_;
  }

 private:
  static constexpr std::chrono::minutes kWindow{1};
  struct Window {
    std::chrono::steady_clock::time_point start;
    int count = 0;
  };
  const int per_minute_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  // Guards windows_, and also keeps calls to now_ from overlapping.
  std::mutex mu_;
  std::map<std::string, Window> windows_;
};

// The client's address without its port.
std::string clientAddress(std::string_view remote) {
  // The port has to go because each new connection may come from another one, and the limiter
  // would take it for a new client. "[::1]:2000" becomes "[::1]", brackets kept.
  if (remote.starts_with('[')) {
    size_t end = remote.find(']');
    return std::string(remote.substr(0, end == std::string_view::npos ? remote.size() : end + 1));
  }
  size_t colon = remote.rfind(':');
  // Only a single colon marks a port; text with several, such as "::1", is a bare IPv6 address and
  // is kept whole.
  if (colon != std::string_view::npos && remote.find(':') == colon) {
    return std::string(remote.substr(0, colon));
  }
  return std::string(remote);
}

std::string upstreamMessage(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "";
  // "error" is preferred, but a blank one is passed over: {"error":" ","message":"later"} gives
  // "later". An empty result tells the caller to use its own text.
  for (const char* key : {"error", "message"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) {
      std::string v = base::Trimmed(it->get<std::string>());
      if (!v.empty()) return v;
    }
  }
  return "";
}

}  // namespace

bool isFeedbackEmail(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return false;
  if (s.ends_with('>')) {
    size_t open = s.rfind('<');
    if (open == std::string_view::npos) return false;
    if (!isDisplayName(s.substr(0, open))) return false;
    // Cuts off both angle brackets: in "Ann <a@b>", 9 characters with "<" at 4, it takes 9 - 4 - 2
    // = 3 characters from 5. As the text ends in ">", open is at most size - 2 and the subtraction
    // can't wrap.
    return isAddrSpec(s.substr(open + 1, s.size() - open - 2));
  }
  return isAddrSpec(s);
}

std::string sanitizeFeedbackAttachmentName(std::string_view name) {
  std::string s = base::Trimmed(name);
  // Backslashes become slashes first, so that one search finds the last element of Windows and
  // Unix paths alike.
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  // The cut can expose new blanks, as in "dir/ ..", which must go before the test for dot names
  // below.
  s = base::Trimmed(s);
  if (s == "." || s == "..") return "";
  return s;
}

http::Handler NewFeedbackHandler(FeedbackHandlerOptions options) {
  // Held through a shared pointer, so every copy of the handler counts in the same windows.
  struct State {
    std::string endpoint;
    std::shared_ptr<const http::Client> client;
    std::unique_ptr<RateLimiter> limiter;
  };
  auto now = options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); };
  auto client = options.client ? options.client
                               : std::make_shared<const http::Client>(
                                     http::ClientOptions{.timeout = std::chrono::seconds(8)});
  auto s = std::make_shared<State>(
      State{.endpoint = base::Trimmed(options.upstream_endpoint),
            .client = std::move(client),
            .limiter = std::make_unique<RateLimiter>(options.requests_per_minute, std::move(now))});
  return [s](http::ResponseWriter& w, http::Request& r) {
    // Charged before the body is read, so malformed reports use up the allowance as well.
    if (!s->limiter->Allow(clientAddress(r.remote_addr))) {
      // A whole window, the longest a client can have to wait; its own may end sooner.
      w.Header().Set("Retry-After", "60");
      return writeError(w, 429, "too many feedback requests");
    }
    auto built = buildUpstreamBody(r.body);
    if (auto* refusal = std::get_if<Refusal>(&built)) {
      return writeError(w, refusal->status, refusal->message);
    }
    // Checked after the body, so a bad report is a 400 even when no endpoint is set.
    if (s->endpoint.empty()) return writeError(w, 502, "failed to deliver feedback");
    // An endpoint that is set but is no usable URL answers 500, apart from the 502 of one that is
    // blank or can't be reached.
    if (!http::CheckRequestURL(s->endpoint)) {
      return writeError(w, 500, "failed to build feedback request");
    }
    auto resp = s->client->Do(r.context, {.method = "POST",
                                          .url = s->endpoint,
                                          .headers = {{"Content-Type", "application/json"},
                                                      {"X-Velmora-Source", "desktop"}},
                                          .body = base::DumpJSON(std::get<ordered_json>(built))});
    if (!resp) return writeError(w, 502, "failed to deliver feedback");
    // Up to 1 MiB of the reply; a broken read keeps what came.
    std::string raw;
    while (raw.size() < kFeedbackReplyBytes) {
      auto chunk = (*resp)->Read();
      if (!chunk || chunk->empty()) break;
      // The last chunk is cut to the room left, and the loop condition keeps that difference above
      // zero.
      raw.append(chunk->substr(0, kFeedbackReplyBytes - raw.size()));
    }
    (*resp)->Close();
    const int upstream_status = (*resp)->status();
    // A view into raw, which must not change while reply is in use.
    std::string_view reply = base::TrimSpace(raw);
    if (upstream_status >= 200 && upstream_status <= 299) {
      std::string id;
      // An empty 2xx reply is still a delivery, only without an id. A reply that has text must be
      // a JSON object.
      if (!reply.empty()) {
        auto parsed = base::ParseJSON(reply);
        if (!parsed || !parsed->is_object()) {
          return writeError(w, 502, "failed to decode feedback response");
        }
        if (auto it = parsed->find("id"); it != parsed->end() && !it->is_null()) {
          if (!it->is_string()) return writeError(w, 502, "failed to decode feedback response");
          id = base::Trimmed(it->get<std::string>());
        }
      }
      ordered_json out = {{"sent", true}};
      if (!id.empty()) out["id"] = id;
      return writeJSON(w, 202, out);
    }
    // Other statuses become 502, an upstream 429 among them, so a 429 from this route can only
    // mean the caller's own limit.
    const int status = upstream_status == 400 || upstream_status == 502 || upstream_status == 503
                           ? upstream_status
                           : 502;
    std::string message = upstreamMessage(reply);
    // The endpoint's own words win even where its status was replaced; the fixed texts depend on
    // the status sent, not the one received.
    if (message.empty()) {
      message = status == 400   ? "feedback request was rejected"
                : status == 503 ? "feedback service is unavailable"
                                : "feedback delivery failed";
    }
    writeError(w, status, message);
  };
}

}  // namespace velmora::api
