/*
 * Wraps a handler so that each request it finishes leaves one access line, with secret query
 * values masked. The request's details are gathered right after the inner handler returns, but the
 * line is formatted only in the callback given to WhenFinal, where status and size are read from
 * the reply.
 */
#include "http/access_log.h"

#include <optional>
#include <utility>

#include "http/form.h"
#include "http/path.h"
#include "log/access.h"
#include "log/log.h"
#include "util/time.h"

namespace tf::http {
namespace {

// The query keys whose values never reach the log: an upstream's API
// secret, and a feed URL's key.
constexpr std::string_view kSecretKeys[] = {"secret", "key"};

// The user name of an absolute-form target ("http://bob:pw@host/x" -> "bob").
std::string UserOf(std::string_view target) {
  const std::optional<TargetParts> parts = SplitTarget(target);
  if (!parts || parts->userinfo.empty()) return "";
  // Cuts at the first colon, before decoding, so an encoded colon stays part of the name and the
  // password is dropped.
  const std::string_view raw =
      parts->userinfo.substr(0, parts->userinfo.find(':'));
  Result<std::string> user = PathUnescape(raw);
  return user ? std::move(*user) : std::string();
}

bool IsSecretKey(std::string_view raw_key) {
  Result<std::string> key = QueryUnescape(raw_key);
  if (!key) return false;
  for (std::string_view secret : kSecretKeys) {
    if (*key == secret) return true;
  }
  return false;
}

}  // namespace

std::string RedactSecrets(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  const std::string_view query = target.substr(q + 1);
  std::size_t pos = 0;
  while (true) {
    std::size_t end = query.find_first_of("&;", pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    // The first "=" ends the key, so the whole "x=y" of "secret=x=y" is replaced.
    if (eq != std::string_view::npos && eq + 1 < pair.size() &&
        IsSecretKey(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += "REDACTED";
    } else {
      out += pair;
    }
    if (end == query.size()) break;
    // The separator is copied as it was found, and a trailing one leads to a last empty pair that
    // ends the loop.
    out += query[end];
    pos = end + 1;
  }
  return out;
}

Handler WithAccessLog(Handler inner, AccessSink sink) {
  return [inner = std::move(inner),
          sink = std::make_shared<const AccessSink>(std::move(sink))](
             ResponseWriter& w, const Request& r) {
    log::AccessRecord record;
    // Read before the inner handler runs, so the line carries the arrival time and not the time of
    // completion.
    record.received = Now();
    inner(w, r);
    record.remote_addr = r.remote_addr;
    record.user = UserOf(r.target);
    record.method = r.method;
    record.target = RedactSecrets(r.target);
    record.protocol = r.version;
    // The lambda is mutable because it fills the last two fields of the record it owns.
    w.WhenFinal([sink, record = std::move(record)](
                    const ResponseWriter& reply) mutable {
      record.status = reply.status();
      record.size = reply.size();
      (*sink)(log::FormatAccessLine(record));
    });
  };
}

AccessSink StdoutAccessSink() {
  return [](std::string_view line) { log::WriteOut(line); };
}

}  // namespace tf::http
