#include "auth/jwks_http.h"

#include "base/http/client/client.h"

namespace velmora::auth {

base::Status CheckRequestURL(const std::string& url) { return http::CheckRequestURL(url); }

base::Result<HTTPGetResponse> HTTPGet(const base::Context& ctx, const std::string& url) {
  // Key servers may move their sets behind a redirect; the cap holds across it.
  static const http::Client client({.follow_redirects = true});
  VM_ASSIGN_OR_RETURN(http::FetchedResponse got,
                      client.Fetch(ctx, {.method = "GET", .url = url}, kMaxJWKSBodyBytes));
  return HTTPGetResponse{got.status, std::move(got.body)};
}

}  // namespace velmora::auth
