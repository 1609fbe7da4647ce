#pragma once

// What GET /v1/upstreams and GET /v1/opml show of the registered upstreams.

#include <string>
#include <string_view>
#include <vector>

#include "feed/upstream_table.h"
#include "http/message.h"

namespace tf::service {

// Where the absolute URLs of the listings start: `public_url` when set
// (PUBLIC_URL, without a trailing "/"), else "http://" and the request's
// Host; "" (paths alone) for a request without Host.
std::string BaseUrl(std::string_view public_url, const http::Request& r);

// The feed address of upstream `name`: `base`, "/v1/tickets?whmcs=" and the
// name percent-encoded, then "&key=" and FeedUrlKey when `feed_key` is set.
std::string FeedUrl(std::string_view base, std::string_view name,
                    std::string_view feed_key);

// A JSON array with one object per upstream, in the given order: name,
// endpoint, backend, feed_url (FeedUrl) and list_fetched_at (RFC 3339 in
// UTC with milliseconds, or null), then a line feed. Strings are escaped so
// that the text is valid UTF-8 whatever the bytes given.
std::string UpstreamsJson(const std::vector<feed::UpstreamListing>& upstreams,
                          std::string_view base, std::string_view feed_key);

// An OPML 2.0 document with one outline of type "rss" per upstream (text and
// title its name, xmlUrl its FeedUrl, htmlUrl its backend), attribute values
// XML-escaped.
std::string UpstreamsOpml(const std::vector<feed::UpstreamListing>& upstreams,
                          std::string_view base, std::string_view feed_key);

}  // namespace tf::service
