#include "auth/jwks_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/quote.h"

namespace velmora::auth {
namespace {

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  bool too_large = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * count;
  if (t->body.size() + n > kMaxJWKSBodyBytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

int abortWhenDone(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->ctx->Done() ? 1 : 0;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

}  // namespace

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
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::Errorf("parse {}: unsupported protocol scheme {}", base::Quote(url),
                                   base::Quote(scheme)));
  }
  return base::Ok();
}

base::Result<HTTPGetResponse> CurlHTTPGet(const base::Context& ctx, const std::string& url) {
  ensureCurlInit();
  if (auto st = ctx.Err(); !st) {
    return base::Fail(base::Wrap(st.error(), "Get {}", base::Quote(url)));
  }
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail(base::Errorf("Get {}: cannot start transfer", base::Quote(url)));
  Transfer t;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenDone);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                      base::Context::Clock::now());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  {
    CURLU* u = curl_url();
    char* host = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      // A proxy from the environment must not see loopback key servers.
      if (isLoopbackHost(host)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
      curl_free(host);
    }
    if (u) curl_url_cleanup(u);
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (t.too_large) {
      return base::Fail(base::Errorf("Get {}: response body larger than {} bytes", base::Quote(url),
                                     kMaxJWKSBodyBytes));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      if (auto st = ctx.Err(); !st) {
        return base::Fail(base::Wrap(st.error(), "Get {}", base::Quote(url)));
      }
    }
    std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return base::Fail(base::Errorf("Get {}: {}", base::Quote(url), reason));
  }
  return HTTPGetResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace velmora::auth
