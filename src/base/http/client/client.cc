/*
 * Runs HTTP requests over libcurl and hands the response body out in pieces as the caller reads.
 * Do starts a transfer and returns once the final response head is in; after that the transfer
 * advances only inside Read, through pump, which performs a step, collects the outcome and waits
 * for activity. The libcurl callbacks run inside that step and fill the state (headers_, buf_,
 * head_done_, last_activity_) that pump tests. Transfer failures become Errors naming method and
 * URL. ReadAll, CheckStatus and Fetch are loops over Read with size limits.
 */
#include "base/http/client/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/http/loopback.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::http {
namespace {

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A peer may send endless header lines; no answer of ours needs this much.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// Gives an empty string when the URL does not parse or has no host. libcurl allocates the host
// text, so it is copied and then released with curl_free.
std::string hostOf(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (!u) return out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    out = host;
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// "Post", "Get": the method as error texts name it.
std::string methodWord(std::string_view method) {
  std::string m = base::ToLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// One transfer and its response. It owns an easy handle and a multi handle of its own, so the
// transfer can be driven in steps on the caller's thread and woken from another. Once started, the
// object must stay at one address, because libcurl holds pointers to it, to errbuf_ and to the
// bytes of body_.
class CurlResponse final : public Response {
 public:
  CurlResponse(const base::Context& ctx, const ClientOptions& opts, const ClientRequest& req)
      : ctx_(ctx), opts_(opts), method_(req.method), url_(req.url), body_(req.body) {
    max_error_body_bytes_ = opts.max_error_body_bytes;
    // libcurl may fail without writing any text here; a zero first byte then sends finalStatus to
    // the generic message.
    errbuf_[0] = 0;
  }

  ~CurlResponse() override { Close(); }

  base::Status Start(const ClientRequest& req) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return base::Fail(textError("cannot start transfer"));
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR,
                     opts_.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    // Certificate and host checks are libcurl's defaults; they stay on.
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    if (opts_.follow_redirects) {
      curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    }
    if (opts_.timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
    }
    if (opts_.connect_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(opts_.connect_timeout.count()));
    }
    if (!opts_.user_agent.empty())
      curl_easy_setopt(easy_, CURLOPT_USERAGENT, opts_.user_agent.c_str());
    // Proxies come from the environment, but loopback peers are never proxied.
    if (IsLoopbackHost(hostOf(url_))) curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    // The check must see the server's own address; through a proxy, the callback would be given
    // the proxy's instead.
    if (opts_.allow_address) {
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlResponse::onOpenSocket);
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    }

    std::string upper = req.method;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (upper == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      // POSTFIELDS makes libcurl issue a POST, so other methods replace the word through
      // CUSTOMREQUEST. POST, PUT and PATCH send a body even when it is empty, while a method such
      // as DELETE gets one only if body_ has bytes.
      if (upper != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, upper.c_str());
      if (upper == "POST" || upper == "PUT" || upper == "PATCH" || !body_.empty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        // The explicit size lets the body contain zero bytes; without it libcurl would measure the
        // text with strlen.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      }
    }
    for (const auto& [name, value] : req.headers) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // Each line is copied into the list, but the list itself must last as long as the transfer,
      // so it is freed in Close.
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a large body.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlResponse::onProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_multi_add_handle(multi_, easy_);
    added_ = true;

    // The cancellation wakes a Read blocked in curl_multi_poll at once.
    on_done_ = ctx_.OnDone([m = multi_] { curl_multi_wakeup(m); });
    started_ = last_activity_ = Clock::now();

    if (auto st = pump([this] { return head_done_; }); !st) {
      Close();
      return st;
    }
    if (!head_done_) {
      // Finished without a head of its own (HEAD, or an empty answer).
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
      if (reason_.empty()) reason_ = std::string(StatusText(status_));
      head_done_ = true;
    }
    return base::Ok();
  }

  // Returns the next bytes, an empty view at the end, or the failure. The view points into out_
  // and is valid until the next Read clears it. Bytes already in buf_ are handed out before a
  // failure is reported. A failure closes the response, and a further Read then gives an empty
  // view, so the error must be taken when it first appears.
  base::Result<std::string_view> Read() override {
    out_.clear();
    if (closed_) return std::string_view();
    if (buf_.empty() && !done_) {
      if (auto st = pump([this] { return !buf_.empty(); }); !st) {
        Close();
        return base::Fail(st.error());
      }
    }
    if (!buf_.empty()) {
      out_.swap(buf_);
      return std::string_view(out_);
    }
    if (auto st = finalStatus(); !st) {
      Close();
      return base::Fail(st.error());
    }
    Close();
    return std::string_view();
  }

  // May be called repeatedly: failure paths, the end of the body and the destructor all come here.
  // The order matters: the cancellation callback goes first, then the easy handle leaves the multi
  // handle before either is cleaned up, and the header list goes last because the easy handle
  // refers to it.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    on_done_.Release();  // waits for a wakeup in flight: it touches multi_
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (header_list_) curl_slist_free_all(header_list_);
    easy_ = nullptr;
    multi_ = nullptr;
    header_list_ = nullptr;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The reason stays the one cause, for callers that name the request
  // their own way.
  base::Error textError(std::string_view reason) const {
    return base::Wrap(base::Error::New(std::string(reason)), "{} {}", methodWord(method_),
                      base::Quote(url_));
  }

  // Drives the transfer until `ready` holds or it finished. Fails when the
  // context ended, the peer stayed silent too long, or the transfer failed.
  template <typename Pred>
  base::Status pump(Pred ready) {
    while (!ready() && !done_) {
      if (auto st = ctx_.Err(); !st)
        return base::Fail(base::Wrap(st.error(), "{} {}", methodWord(method_), base::Quote(url_)));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return base::Fail(textError(curl_multi_strerror(mc)));
      int left = 0;
      // curl_multi_perform returns only errors of the multi handle; the transfer's own result
      // arrives as a message and is kept in result_ for finalStatus.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Tested before done_, because a short answer can deliver its bytes and finish in one step,
      // and those bytes must reach the caller ahead of any failure.
      if (ready()) return base::Ok();
      if (done_) break;
      int wait_ms = 1000;
      if (opts_.idle_read_timeout.count() > 0) {
        auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity_);
        if (idle >= opts_.idle_read_timeout) {
          return base::Fail(
              textError("idle read timeout after " +
                        base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            opts_.idle_read_timeout))));
        }
        // Waits a second at most, less when the idle limit is nearer: with 30000 ms allowed and
        // 29600 ms silent, min(1000, 400 + 1) gives 401 ms. The extra millisecond puts the next
        // check past the limit, not just short of it.
        wait_ms = static_cast<int>(
            std::min<int64_t>(wait_ms, (opts_.idle_read_timeout - idle).count() + 1));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    // A successful finish gives Ok even though the condition was not met, so callers test it
    // again, as Start does with head_done_ and Read with buf_.
    if (done_ && !ready()) return finalStatus();
    return base::Ok();
  }

  // The outcome of a finished transfer.
  base::Status finalStatus() {
    if (result_ == CURLE_OK) return base::Ok();
    // The context comes first because onProgress aborts the transfer when it ends, and libcurl
    // then reports no more than an aborted callback.
    if (auto st = ctx_.Err(); !st) {
      return base::Fail(base::Wrap(st.error(), "{} {}", methodWord(method_), base::Quote(url_)));
    }
    std::string reason;
    // The 0 returned by onHeader reaches this point as a general write error; the flag supplies
    // the actual reason.
    if (headers_too_large_) {
      return base::Fail(
          textError(fmt::format("response headers larger than {} bytes", kMaxHeaderBytes)));
    }
    // The same code also covers the connect timeout, and elapsed time tells them apart. With 30 s
    // in total and 5 s to connect, a failure at 5 s goes on to the switch and gets libcurl's own
    // text.
    if (result_ == CURLE_OPERATION_TIMEDOUT && opts_.timeout.count() > 0 &&
        Clock::now() - started_ >= opts_.timeout) {
      return base::Fail(
          textError("timeout after " +
                    base::FormatDuration(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.timeout))));
    }
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
        reason = "lookup " + hostOf(url_) + ": no such host";
        break;
      case CURLE_COULDNT_CONNECT: {
        // To libcurl a refused socket is a failed connect. The saved address marks the refusal as
        // ours, and ErrAddressRefused stays in the chain for Is to find.
        if (!refused_address_.empty()) {
          return base::Fail(
              base::Wrap(base::Error::WithCause("connect: address " + refused_address_ + " refused",
                                                ErrAddressRefused),
                         "{} {}", methodWord(method_), base::Quote(url_)));
        }
        long os_errno = 0;
        // Prefers the system's reason, such as "connection refused", and uses libcurl's text when
        // no errno was kept.
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
        std::string what = os_errno ? std::strerror(static_cast<int>(os_errno)) : "";
        reason = "connect: " + (what.empty() ? std::string(curl_easy_strerror(result_))
                                             : base::ToLowerASCII(what));
        break;
      }
      default:
        reason = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    }
    return base::Fail(textError(reason));
  }

  // Called for the address of each new connection, redirect targets included. It runs after name
  // resolution, so allow_address judges the address that would really be contacted and not the
  // host name.
  static curl_socket_t onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<CurlResponse*>(userp);
    if (purpose == CURLSOCKTYPE_IPCXN && !self->opts_.allow_address(&address->addr)) {
      char text[INET6_ADDRSTRLEN] = "?";
      if (address->family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, text,
                    sizeof text);
      } else if (address->family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, text,
                    sizeof text);
      }
      self->refused_address_ = text;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // libcurl passes one complete header line per call. A status line resets the collected head, an
  // empty line ends it, and other lines with a colon add a header. Returning anything but n aborts
  // the transfer.
  static size_t onHeader(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<CurlResponse*>(userp);
    size_t n = size * count;
    // The count is not reset by a new head, so the limit covers redirects and interim heads
    // together.
    self->header_bytes_ += n;
    if (self->header_bytes_ > kMaxHeaderBytes) {
      self->headers_too_large_ = true;
      return 0;  // aborts the transfer
    }
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    self->last_activity_ = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new head (after 100 Continue or a redirect) replaces the last one.
      self->headers_ = Headers();
      self->reason_.clear();
      self->status_ = 0;
      // "HTTP/1.1 404 Not Found" splits into code "404", built up as 4, 40, 404, and reason "Not
      // Found". For "HTTP/2 200" there is no second space: sp2 is npos, substr takes the rest, and
      // the reason stays empty.
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        std::string_view code = rest.substr(0, sp2);
        int status = 0;
        for (char c : code) {
          if (c < '0' || c > '9') break;
          status = status * 10 + (c - '0');
        }
        self->status_ = status;
        if (sp2 != std::string_view::npos)
          self->reason_ = std::string(base::TrimSpace(rest.substr(sp2 + 1)));
      }
      return n;
    }
    if (line.empty()) {
      // A head below 200 is interim, and the real one follows. A redirect about to be followed
      // does not end the wait either; a 3xx without Location leads nowhere, so it counts as the
      // answer.
      if (self->status_ >= 200) {
        if (self->reason_.empty()) self->reason_ = std::string(StatusText(self->status_));
        bool redirect = self->opts_.follow_redirects && self->status_ >= 300 &&
                        self->status_ < 400 && !self->headers_.Get("Location").empty();
        if (!redirect) self->head_done_ = true;
      }
      return n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers_.Add(std::string(base::TrimSpace(line.substr(0, colon))),
                         std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<CurlResponse*>(userp);
    size_t n = size * count;
    // Body bytes mean the head is over, whatever onHeader concluded, so a waiting Start can
    // return.
    self->head_done_ = true;
    self->buf_.append(data, n);
    self->last_activity_ = Clock::now();
    return n;
  }

  static int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<CurlResponse*>(clientp);
    // A large request body still going out is no silence of the peer.
    if (ulnow != self->uploaded_) {
      self->uploaded_ = ulnow;
      self->last_activity_ = Clock::now();
    }
    // A nonzero value aborts the transfer, so a cancellation also takes effect inside a step, not
    // just between steps.
    return self->ctx_.Done() ? 1 : 0;
  }

  // The context, options and request texts are held by value, so the response can outlive the
  // arguments given to Do.
  base::Context ctx_;
  ClientOptions opts_;
  std::string method_;
  std::string url_;
  std::string body_;  // libcurl reads the request body from here while sending
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool added_ = false;
  bool closed_ = false;
  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string buf_;  // body bytes received and not yet handed out
  std::string out_;  // the bytes the last Read handed out
  Clock::time_point started_;
  Clock::time_point last_activity_;
  curl_off_t uploaded_ = 0;
  size_t header_bytes_ = 0;
  bool headers_too_large_ = false;
  base::ContextCallback on_done_;
  char errbuf_[CURL_ERROR_SIZE];
  std::string refused_address_;  // set when allow_address refused a peer
};

}  // namespace

// Gathers the body until Read gives an empty view. The limit is inclusive: with max_bytes 10,
// chunks of 6 and 4 pass, while 6 and 5 fail before the second is appended, and the partial text
// is dropped.
base::Result<std::string> Response::ReadAll(size_t max_bytes) {
  std::string out;
  while (true) {
    auto chunk = Read();
    if (!chunk) return base::Fail(chunk.error());
    if (chunk->empty()) return out;
    if (out.size() + chunk->size() > max_bytes) {
      Close();
      return base::Fail(base::Errorf("response body larger than {} bytes", max_bytes));
    }
    out.append(*chunk);
  }
}

// On a 2xx status the body is left unread for the caller; otherwise its beginning goes into the
// error and the response is closed.
base::Status Response::CheckStatus() {
  if (status_ >= 200 && status_ < 300) return base::Ok();
  std::string body;
  while (body.size() < max_error_body_bytes_) {
    auto chunk = Read();
    if (!chunk || chunk->empty()) break;  // a broken error body still reports the status
    body.append(*chunk);
  }
  // The last chunk may overshoot: with a limit of 4096, 4000 bytes held and 500 more make 4500,
  // cut back to 4096.
  if (body.size() > max_error_body_bytes_) body.resize(max_error_body_bytes_);
  Close();
  std::string_view trimmed = body;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' ||
                              trimmed.back() == ' ' || trimmed.back() == '\t')) {
    trimmed.remove_suffix(1);
  }
  return base::Fail(HTTPStatusError(status_, reason_, trimmed));
}

// Fills in for answers without a reason phrase, as in HTTP/2. An unlisted code gives an empty
// text, which HTTPStatusError leaves out.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Gives "404 Not Found: no such row", or "404 Not Found" without a body, or "404" with neither.
base::Error HTTPStatusError(int status, std::string_view reason, std::string_view body) {
  std::string head = std::to_string(status);
  if (!reason.empty()) {
    head += ' ';
    head.append(reason);
  }
  if (body.empty()) return base::Error::New(head);
  return base::Errorf("{}: {}", head, body);
}

base::Status CheckRequestURL(const std::string& url) {
  ensureCurlInit();
  CURLU* u = curl_url();
  if (!u) return base::Fail(base::Errorf("parse {}: out of memory", base::Quote(url)));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) {
      scheme = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  // libcurl also parses other schemes it knows, such as ftp, so the two that Start permits are
  // checked separately.
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::Errorf("parse {}: unsupported protocol scheme {}", base::Quote(url),
                                   base::Quote(scheme)));
  }
  return base::Ok();
}

Client::Client(ClientOptions options) : options_(std::move(options)) { ensureCurlInit(); }

// A context that has already ended fails here before any handle is made. An HTTP status such as
// 404 still counts as success at this level; CheckStatus is what turns it into an Error.
base::Result<std::unique_ptr<Response>> Client::Do(const base::Context& ctx,
                                                   const ClientRequest& request) const {
  if (auto st = ctx.Err(); !st) {
    return base::Fail(
        base::Wrap(st.error(), "{} {}", methodWord(request.method), base::Quote(request.url)));
  }
  auto resp = std::make_unique<CurlResponse>(ctx, options_, request);
  if (auto st = resp->Start(request); !st) return base::Fail(st.error());
  return std::unique_ptr<Response>(std::move(resp));
}

// Takes the head into the result first, then the body, as the response is destroyed on return. The
// limit is inclusive as in ReadAll, but this error also names the method and URL.
base::Result<FetchedResponse> Client::Fetch(const base::Context& ctx, const ClientRequest& request,
                                            size_t max_body_bytes) const {
  VM_ASSIGN_OR_RETURN(std::unique_ptr<Response> resp, Do(ctx, request));
  FetchedResponse out{
      .status = resp->status(), .reason = resp->reason(), .headers = resp->headers()};
  while (true) {
    VM_ASSIGN_OR_RETURN(std::string_view chunk, resp->Read());
    if (chunk.empty()) return out;
    if (out.body.size() + chunk.size() > max_body_bytes) {
      resp->Close();
      return base::Fail(
          base::Wrap(base::Errorf("response body larger than {} bytes", max_body_bytes), "{} {}",
                     methodWord(request.method), base::Quote(request.url)));
    }
    out.body.append(chunk);
  }
}

}  // namespace velmora::http
