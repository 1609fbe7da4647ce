/*
 * Renders the registered upstreams as a JSON array or an OPML document and answers the two listing
 * requests with them. Both handlers take the same path: ListOrFail reads the table, BaseUrl picks
 * the prefix of the links, a renderer builds the whole body in memory, and Send writes it. When
 * the read fails, ListOrFail has already sent the reply, so the handler must stop there. Both
 * formats take their links from FeedUrl, so an upstream has the same address in each.
 */
#include "service/listing.h"

#include <fmt/format.h>

#include "feed/rss.h"
#include "http/message.h"
#include "log/log.h"
#include "service/access.h"
#include "service/config.h"
#include "util/json_string.h"
#include "util/time.h"
#include "util/url.h"
#include "util/utf8.h"

namespace tf {
namespace service {
namespace {

// Writes no separator, so the caller puts the comma between members. The value always becomes a
// JSON string; a bare literal such as null cannot go through here.
void AppendMember(std::string& out, std::string_view key,
                  std::string_view value) {
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, value);
}

// The leading space lets calls follow one another directly after the tag name. Only the value is
// escaped, so `name` must be a plain XML name.
void AppendAttribute(std::string& out, std::string_view name,
                     std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  feed::AppendXmlEscaped(out, value);
  out += '"';
}

}  // namespace

std::string BaseUrl(std::string_view public_url, const http::Request& r) {
  if (!public_url.empty()) return std::string(public_url);
  const std::string_view host = r.HeaderValue("Host");
  if (host.empty()) return "";
  return fmt::format("http://{}", host);
}

std::string FeedUrl(std::string_view base, std::string_view name,
                    std::string_view feed_key) {
  std::string out(base);
  out += "/v1/tickets?whmcs=";
  // Every byte but the unreserved ones escaped: the name reads back as
  // itself through any form decoder.
  AppendPercentEscaped(out, name, /*space_as_plus=*/false);
  // FeedUrlKey gets the name as well as the key, so the parameter has to be computed again for
  // each upstream.
  if (!feed_key.empty()) {
    out += "&key=";
    out += FeedUrlKey(feed_key, name);
  }
  return out;
}

std::string UpstreamsJson(const std::vector<feed::UpstreamListing>& upstreams,
                          std::string_view base, std::string_view feed_key) {
  std::string out = "[";
  for (const feed::UpstreamListing& u : upstreams) {
    // Only the opening bracket is present before the first object, so size 1 means no comma yet.
    // An empty list gives "[]" and a line feed.
    if (out.size() > 1) out += ',';
    out += '{';
    AppendMember(out, "name", u.name);
    out += ',';
    AppendMember(out, "endpoint", u.endpoint);
    out += ',';
    AppendMember(out, "backend", u.backend);
    out += ',';
    AppendMember(out, "feed_url", FeedUrl(base, u.name, feed_key));
    out += ',';
    // Written by hand because AppendMember would turn the null below into a quoted string.
    AppendJsonString(out, "list_fetched_at");
    out += ':';
    if (u.list_fetched_at) {
      AppendJsonString(
          out, FormatRfc3339Millis(InUtc(u.list_fetched_at->unix_nanos)));
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]\n";
  return out;
}

std::string UpstreamsOpml(const std::vector<feed::UpstreamListing>& upstreams,
                          std::string_view base, std::string_view feed_key) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<opml version=\"2.0\">\n"
      "  <head>\n"
      "    <title>ticketfeed</title>\n"
      "  </head>\n"
      "  <body>\n";
  for (const feed::UpstreamListing& u : upstreams) {
    out += "    <outline type=\"rss\"";
    AppendAttribute(out, "text", u.name);
    AppendAttribute(out, "title", u.name);
    // FeedUrl may hold "&key="; its bare ampersand would break the XML, and the escaping in
    // AppendAttribute takes care of it.
    AppendAttribute(out, "xmlUrl", FeedUrl(base, u.name, feed_key));
    AppendAttribute(out, "htmlUrl", u.backend);
    out += "/>\n";
  }
  out += "  </body>\n</opml>\n";
  return out;
}

}  // namespace service

namespace {

// The upstreams, or nothing after answering 500 with the database's error.
std::optional<std::vector<feed::UpstreamListing>> ListOrFail(
    const Config& cfg, http::ResponseWriter& w) {
  Result<std::vector<feed::UpstreamListing>> listed = cfg.upstreams->List();
  if (!listed) {
    cfg.log->Error("Unable to list upstreams",
                   {{"error", listed.error().message}});
    http::ErrorReply(w, listed.error().message, 500);
    return std::nullopt;
  }
  return std::move(*listed);
}

void Send(http::ResponseWriter& w, std::string_view type, std::string body) {
  w.SetHeader("Content-Type", std::string(type));
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void Config::ListUpstreams(http::ResponseWriter& w,
                           const http::Request& r) const {
  std::optional<std::vector<feed::UpstreamListing>> upstreams_listed =
      ListOrFail(*this, w);
  if (!upstreams_listed) return;
  Send(
      w, "application/json",
      service::UpstreamsJson(*upstreams_listed, service::BaseUrl(public_url, r),
                             access.feed_key));
}

void Config::UpstreamsOpml(http::ResponseWriter& w,
                           const http::Request& r) const {
  std::optional<std::vector<feed::UpstreamListing>> upstreams_listed =
      ListOrFail(*this, w);
  if (!upstreams_listed) return;
  // The service:: prefix is needed: inside this method the plain name UpstreamsOpml finds the
  // method itself.
  Send(
      w, "text/x-opml",
      service::UpstreamsOpml(*upstreams_listed, service::BaseUrl(public_url, r),
                             access.feed_key));
}

}  // namespace tf
