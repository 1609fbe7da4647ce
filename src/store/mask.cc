#include "store/mask.h"

#include <algorithm>

#include "store/client_options.h"
#include "store/conn_split.h"
#include "store/conninfo.h"
#include "util/ascii.h"
#include "util/quote.h"
#include "util/url.h"

namespace tf::store {
namespace {

// A secret setting of the client library, its name compared ignoring case:
// masking errs on the safe side, and whoever wrote PASSWORD meant a
// password although the library knows no such key.
bool IsSecretKey(std::string_view key) {
  const std::vector<ClientOption>& options = ClientOptions();
  return std::any_of(options.begin(), options.end(), [&](const auto& o) {
    return o.secret && EqualsIgnoringAsciiCase(key, o.keyword);
  });
}

std::size_t SkipSpaces(std::string_view s, std::size_t i) {
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  return i;
}

// Keyword/value form. Every `key = value` with a secret key counts wherever
// it stands: at the start, after a blank, or after a quote, so also inside
// the quotes of another value (`host='db password=x y'`: the quote of host
// may have been meant to close) and after a syntax error. Words without
// "=" right after an unquoted password are taken for more of it (a blank
// that should have been quoted); a quote that never closes runs to the end.
std::vector<Span> KeywordValueSecrets(std::string_view s) {
  std::vector<Span> out;
  const std::size_t n = s.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && !IsAsciiSpace(s[k - 1]) && s[k - 1] != '\'') continue;
    std::size_t i = KeyEnd(s, k);
    if (!IsSecretKey(s.substr(k, i - k))) continue;
    i = SkipSpaces(s, i);
    if (i == n || s[i] != '=') continue;
    i = SkipSpaces(s, i + 1);
    const std::size_t value_begin = i;
    i = ReadValue(s, i).end;
    const bool quoted = i > value_begin && s[value_begin] == '\'';
    // Loose words after an unquoted password go with it.
    while (!quoted && i > value_begin) {
      const std::size_t word_begin = SkipSpaces(s, i);
      const std::size_t word_end = KeyEnd(s, word_begin);
      const std::size_t next = SkipSpaces(s, word_end);
      if (word_end == word_begin || (next < n && s[next] == '=')) break;
      i = word_end;
    }
    if (i > value_begin) out.push_back({value_begin, i});
  }
  return out;
}

// URL form. A password holding an unescaped "/" or "@" ends the user info
// early for the parser, so the user info is taken to run to the last "@" of
// the string: a URL with "@" in a query value then shows more masked than
// needed, which is the safe side. Query parameters: every part that follows
// a "?" or "&" is looked at, and parts without "=" right after a password
// are taken for more of it (an "&" that should have been escaped).
std::vector<Span> UrlSecrets(std::string_view s) {
  std::vector<Span> out;
  const std::size_t start = UrlPrefixLength(s);
  const std::size_t at = s.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = s.find(':', start);
    if (colon < at && colon + 1 < at) out.push_back({colon + 1, at});
  }
  bool after_password = false;
  for (std::size_t i = s.find_first_of("?&", start);
       i != std::string_view::npos; i = s.find_first_of("?&", i + 1)) {
    const std::size_t begin = i + 1;
    const std::size_t end = std::min(s.find('&', begin), s.size());
    const std::string_view part = s.substr(begin, end - begin);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (after_password) out.back().end = std::max(out.back().end, end);
      continue;
    }
    after_password = IsSecretKey(PercentDecodeLenient(part.substr(0, eq))) &&
                     eq + 1 < part.size();
    if (after_password) out.push_back({begin + eq + 1, end});
  }
  return out;
}

}  // namespace

std::vector<Span> SecretSpans(std::string_view conninfo) {
  std::vector<Span> spans = UrlPrefixLength(conninfo) > 0
                                ? UrlSecrets(conninfo)
                                : KeywordValueSecrets(conninfo);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

bool Overlaps(const std::vector<Span>& secrets, Span span) {
  return std::any_of(secrets.begin(), secrets.end(), [&](const Span& s) {
    return span.begin < s.end && s.begin < span.end;
  });
}

std::string QuoteShown(const std::vector<Span>& secrets, Span at,
                       std::string_view text) {
  return Quote(Overlaps(secrets, at) ? kMask : text);
}

std::string MaskPassword(std::string_view conninfo) {
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : SecretSpans(conninfo)) {
    out.append(conninfo.substr(copied, span.begin - copied));
    out.append(kMask);
    copied = span.end;
  }
  out.append(conninfo.substr(copied));
  return out;
}

}  // namespace tf::store
