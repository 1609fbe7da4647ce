#pragma once

// Who may call which route: the check every route of a protected class
// passes before its handler runs, by the route's http::Access.

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"
#include "log/log.h"

namespace tf::service {

// The error replies of refused requests (each sent with a line feed).
inline constexpr std::string_view kFeedKeyNeeded =
    "Forbidden: this feed needs its key";
inline constexpr std::string_view kAdminTokenNeeded =
    "Unauthorized: this route needs the admin token";
inline constexpr std::string_view kAdminLoopbackOnly =
    "Forbidden: only loopback clients may use this route until ADMIN_TOKEN "
    "is set";
inline constexpr std::string_view kFeedLoopbackOnly =
    "Forbidden: only loopback clients may read feeds until FEED_KEY is set";

// The credentials of the two protected classes. A class whose credential is
// empty is open to loopback peers only, or to every peer with
// allow_unauthenticated; once set, it is required from every peer.
struct AccessPolicy {
  std::string admin_token;  // ADMIN_TOKEN: "Authorization: Bearer TOKEN"
  std::string feed_key;     // FEED_KEY: the key of feed URLs (FeedUrlKey)
  bool allow_unauthenticated = false;  // ALLOW_UNAUTHENTICATED=yes
};

// Whether the peer `remote_addr` ("127.0.0.1:5", "[::1]:5",
// "[::ffff:127.0.0.1]:5") is a loopback address: 127.0.0.0/8, ::1 or
// IPv4-mapped 127.0.0.0/8. False for anything that does not parse.
bool IsLoopbackPeer(std::string_view remote_addr);

// The `key` of the feed URL of upstream `name` under `feed_key`: the first
// 16 bytes of HMAC-SHA256(feed_key, name) as 32 lowercase hex digits; ""
// when it cannot be computed (no memory), which no check accepts.
std::string FeedUrlKey(std::string_view feed_key, std::string_view name);

// What the check says of one request.
struct AccessVerdict {
  int status = 0;         // 0: let through; else 401 or 403
  std::string_view text;  // the error reply's message, when refused
  // For the log: "missing" or "wrong" credential, or "beyond loopback".
  std::string_view reason;
};

// The verdict on `r` for a route of class `access` under `policy`. Pure: it
// reads the peer address, the Authorization header and the request's form
// (the feed class's "whmcs" and "key", as the feed handler reads them).
[[nodiscard]] AccessVerdict CheckAccess(const AccessPolicy& policy,
                                        http::Access access,
                                        const http::Request& r);

// `route` with its handler behind CheckAccess under `policy`, which must
// outlive it: a refused request gets the error reply (401 also with
// WWW-Authenticate: Bearer realm="ticketfeed") and a Warn record on `log`
// naming the route and the peer, never a value presented, and the handler
// is not called. Routes of class kOpen are given back unchanged.
http::Route Guarded(http::Route route,
                    std::shared_ptr<const AccessPolicy> policy,
                    log::Logger* log);

}  // namespace tf::service
