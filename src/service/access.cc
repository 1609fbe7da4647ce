/*
 * Decides whether a request may reach its route's handler, and answers it when it may not. Guarded
 * puts CheckAccess in front of the handler; CheckAccess picks the rule by the route's class. A
 * class whose credential is set goes to CheckAdmin or CheckFeed, and one without falls back on
 * allow_unauthenticated and the peer address. The verdict comes back as a status, a reply text and
 * a log reason: status 0 runs the handler, other values are logged and sent as the error reply.
 */
#include "service/access.h"

#include <arpa/inet.h>

#include <optional>
#include <utility>

#include "http/form.h"
#include "util/ascii.h"
#include "util/hmac.h"

namespace tf::service {
namespace {

constexpr std::string_view kBlanks = " \t";
// Guarded picks its log record by comparing a verdict's reason with this text, so refusals by peer
// address have to carry it.
constexpr std::string_view kBeyondLoopback = "beyond loopback";

// The result is a view into `s` and lives no longer than its bytes. For " ab " the outer
// non-blanks sit at 1 and 2, so 2 - 1 + 1 = 2 characters remain.
std::string_view Trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The credentials of "Authorization: Bearer TOKEN" (the scheme in any letter
// case), or nullopt when the header is absent or of another scheme.
std::optional<std::string_view> BearerToken(const http::Request& r) {
  const std::string_view value = Trimmed(r.HeaderValue("Authorization"));
  const std::size_t blank = value.find_first_of(kBlanks);
  // The value is trimmed already, so a lone "Bearer" has no blank left and counts as no
  // credentials.
  if (blank == std::string_view::npos ||
      AsciiLowered(value.substr(0, blank)) != "bearer") {
    return std::nullopt;
  }
  return Trimmed(value.substr(blank));
}

// Compared as MACs under the token itself: equal only for the same bytes,
// and the comparison shows not even the token's length.
bool IsAdminToken(std::string_view token, std::string_view presented) {
  const std::optional<Sha256Digest> want = HmacSha256(token, token);
  const std::optional<Sha256Digest> got = HmacSha256(token, presented);
  // Without both MACs there is nothing to compare, and the token counts as wrong.
  if (!want || !got) return false;
  return ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(want->data()),
                       want->size()),
      std::string_view(reinterpret_cast<const char*>(got->data()),
                       got->size()));
}

AccessVerdict CheckAdmin(const AccessPolicy& policy, const http::Request& r) {
  const std::optional<std::string_view> token = BearerToken(r);
  if (!token || token->empty()) {
    return {401, kAdminTokenNeeded, "missing"};
  }
  if (!IsAdminToken(policy.admin_token, *token)) {
    return {401, kAdminTokenNeeded, "wrong"};
  }
  return {};
}

// The name checked is the one the feed handler serves: both read the first
// "whmcs" of the same form.
AccessVerdict CheckFeed(const AccessPolicy& policy, const http::Request& r) {
  Result<http::Form> form = http::ParseForm(r);
  // A form that does not parse yields no key, so it is refused as missing even if its text holds
  // the right one.
  if (!form) return {403, kFeedKeyNeeded, "missing"};
  const std::string key = form->Get("key");
  if (key.empty()) return {403, kFeedKeyNeeded, "missing"};
  const std::string want = FeedUrlKey(policy.feed_key, form->Get("whmcs"));
  if (want.empty() || !ConstantTimeEqual(want, key)) {
    return {403, kFeedKeyNeeded, "wrong"};
  }
  return {};
}

}  // namespace

bool IsLoopbackPeer(std::string_view remote_addr) {
  // An IPv6 address has colons of its own; the last one is where the port begins.
  const std::size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = remote_addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  const std::string name(host);
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

std::string FeedUrlKey(std::string_view feed_key, std::string_view name) {
  const std::optional<Sha256Digest> mac = HmacSha256(feed_key, name);
  if (!mac) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    // High half first: a byte 0x2c becomes '2' then 'c', so 16 bytes fill the 32 digits reserved.
    out += kHex[(*mac)[i] >> 4];
    out += kHex[(*mac)[i] & 15];
  }
  return out;
}

AccessVerdict CheckAccess(const AccessPolicy& policy, http::Access access,
                          const http::Request& r) {
  switch (access) {
    case http::Access::kOpen:
      return {};
    case http::Access::kAdmin:
      // A set token decides alone: neither loopback nor allow_unauthenticated gets a request past
      // it.
      if (!policy.admin_token.empty()) return CheckAdmin(policy, r);
      if (policy.allow_unauthenticated || IsLoopbackPeer(r.remote_addr)) {
        return {};
      }
      return {403, kAdminLoopbackOnly, kBeyondLoopback};
    case http::Access::kFeed:
      if (!policy.feed_key.empty()) return CheckFeed(policy, r);
      if (policy.allow_unauthenticated || IsLoopbackPeer(r.remote_addr)) {
        return {};
      }
      return {403, kFeedLoopbackOnly, kBeyondLoopback};
  }
  // A value that matches no case is refused, not let through.
  return {403, kAdminLoopbackOnly, kBeyondLoopback};
}

http::Route Guarded(http::Route route,
                    std::shared_ptr<const AccessPolicy> policy,
                    log::Logger* log) {
  if (route.access == http::Access::kOpen) return route;
  // The old handler moves into the closure before the assignment replaces it. The closure shares
  // ownership of the policy but holds the logger as a bare pointer, so the logger must outlive the
  // route. The path is copied because the returned route still needs its own.
  route.handler = [inner = std::move(route.handler), policy = std::move(policy),
                   log, access = route.access, path = route.path](
                      http::ResponseWriter& w, const http::Request& r) {
    const AccessVerdict verdict = CheckAccess(*policy, access, r);
    if (verdict.status == 0) return inner(w, r);
    if (verdict.reason == kBeyondLoopback) {
      log->Warn("Refused a request from beyond loopback",
                {{"route", path},
                 {"method", r.method},
                 {"peer", r.remote_addr},
                 {"setting", access == http::Access::kAdmin ? "ADMIN_TOKEN"
                                                            : "FEED_KEY"}});
    } else {
      log->Warn(access == http::Access::kAdmin
                    ? "Refused a request without a valid admin token"
                    : "Refused a feed request without a valid key",
                {{"route", path},
                 {"method", r.method},
                 {"peer", r.remote_addr},
                 {"credential", verdict.reason}});
    }
    // HTTP asks for a challenge with each 401; it is set here, ahead of the call that writes the
    // reply.
    if (verdict.status == 401) {
      w.SetHeader("WWW-Authenticate", R"(Bearer realm="ticketfeed")");
    }
    http::ErrorReply(w, verdict.text, verdict.status);
  };
  return route;
}

}  // namespace tf::service
