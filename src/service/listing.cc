#include "service/listing.h"

#include <fmt/format.h>

#include "feed/rss.h"
#include "http/message.h"
#include "log/log.h"
#include "service/access.h"
#include "service/config.h"
#include "util/time.h"
#include "util/utf8.h"

namespace tf {
namespace service {
namespace {

// Percent-encodes every byte but the unreserved ones of RFC 3986, so that a
// name reads back as itself through any form decoder.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
        (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
        b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

// A JSON string literal of `s`: '"', '\\' and control characters escaped,
// '<', '>' and '&' too (a listing may be shown inside HTML), and each byte
// that is not UTF-8 as U+FFFD, so the text is always valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    const utf8::Decoded d = utf8::DecodeAt(s, pos);
    const char32_t r = d.invalid ? utf8::kReplacement : d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if (d.invalid) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(pos, d.size));
    }
    pos += d.size;
  }
  out += '"';
}

void AppendMember(std::string& out, std::string_view key,
                  std::string_view value) {
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, value);
}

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
  AppendQueryEscaped(out, name);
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
  Send(
      w, "text/x-opml",
      service::UpstreamsOpml(*upstreams_listed, service::BaseUrl(public_url, r),
                             access.feed_key));
}

}  // namespace tf
