/*
 * Gives each request a report scope and turns an escaping exception into a "fatal" report. The
 * scope travels in the request's context under a private key, where inner handlers find it with
 * `ScopeFromContext`; the crash path uses the same scope directly. The context is put back on both
 * ways out, whether the handler returns or throws.
 */
#include "base/sentry/http_middleware.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

namespace velmora::sentry {

namespace {

const base::ContextKey<std::shared_ptr<const Scope>> kScopeKey{"sentry scope"};

// Works only while an exception is being handled, so call it inside a catch block. It names thrown
// values of any type, including those not derived from `std::exception`.
std::string demangledCurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown exception";
  int status = 0;
  // `__cxa_demangle` returns memory from malloc, hence `std::free` as the deleter. When demangling
  // fails, the mangled name is reported instead.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return (status == 0 && out) ? std::string(out.get()) : std::string(type->name());
}

}  // namespace

RequestInfo NewRequestInfo(const http::Request& r) {
  RequestInfo info;
  info.method = r.method;
  // The path as it was sent is preferred; the decoded `path` is used only when `raw_path` is
  // empty.
  info.url = "http://" + r.host + (r.raw_path.empty() ? r.path : r.raw_path);
  info.query_string = RedactQuery(r.raw_query);
  for (const auto& [name, value] : r.headers) {
    if (IsSensitiveHeaderName(name)) continue;
    info.headers.emplace_back(name, value);
  }
  return info;
}

// The pointer is borrowed: the shared pointer stored in the context keeps the scope alive, so
// don't keep the result beyond that context.
const Scope* ScopeFromContext(const base::Context& ctx) {
  const std::shared_ptr<const Scope>* scope = ctx.Value(kScopeKey);
  return scope ? scope->get() : nullptr;
}

http::Middleware NewHTTPMiddleware(std::shared_ptr<Client> client, HTTPMiddlewareOptions options) {
  return [client = std::move(client), options](http::Handler next) -> http::Handler {
    return [client, options, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto scope = std::make_shared<Scope>();
      scope->client = client;
      scope->request = NewRequestInfo(r);
      // Kept so that code outside this middleware sees the context it passed in, without the
      // scope.
      base::Context outer = r.context;
      r.context = r.context.WithValue(kScopeKey, std::shared_ptr<const Scope>(scope));
      try {
        next(w, r);
      } catch (...) {
        std::string type = demangledCurrentExceptionType();
        std::string text = "unknown exception";
        try {
          // Throws the current exception again just to learn whether it has a `what()`. The inner
          // block catches everything, so control continues below with either that text or the
          // default.
          throw;
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        client->CaptureException(text, type, {}, {}, &*scope->request, "fatal");
        if (options.wait_for_delivery) client->Flush(options.timeout);
        // Must come before the rethrow, which leaves the function at once.
        r.context = outer;
        // The inner try block has ended, so the exception handled here is again the handler's own,
        // and a bare `throw` passes it on unchanged. Without `repanic`, the request ends as if the
        // handler had returned.
        if (options.repanic) throw;
        return;
      }
      r.context = outer;
    };
  };
}

}  // namespace velmora::sentry
