/*
 * Works out how much a client wants a given content coding. CodingWeight walks the Accept-Encoding
 * fields, cuts them at commas and hands each member to MemberWeight, which separates the name from
 * its parameters and reads q through ParseQValue. Weights are whole thousandths, so comparisons
 * need no floating point. A malformed member yields nullopt and is skipped without spoiling the
 * rest of the list.
 */
#include "http/accept_encoding.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "util/ascii.h"

namespace tf::http {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same characters as `s`, so it lives no longer than they do; a text
// of blanks alone becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "gzip" and "x-gzip" name one coding (RFC 9110 §8.4.1.3).
bool SameCoding(std::string_view a, std::string_view b) {
  // Both sides pass through this, so either spelling may be listed or asked for.
  const auto canonical = [](std::string_view c) {
    return EqualsIgnoringAsciiCase(c, "x-gzip") ? std::string_view("gzip") : c;
  };
  return EqualsIgnoringAsciiCase(canonical(a), canonical(b));
}

// The thousandths of a qvalue ("0", "0.5", "1.000"); nullopt when `text` is
// not one.
std::optional<int> ParseQValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  const int whole = text[0] - '0';
  text.remove_prefix(1);
  if (text.empty()) return whole * 1000;
  // What is left holds the point and at most three digits: "0.001" leaves ".001", four characters,
  // while "0.0001" leaves five and is refused. A bare "1." is accepted as 1000.
  if (text[0] != '.' || text.size() > 4) return std::nullopt;
  int thousandths = 0;
  int scale = 100;
  for (char c : text.substr(1)) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    // For "0.85" this adds 8 * 100 and then 5 * 10, giving 850.
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// The weight of one member ("gzip;q=0.5"), its name in `name`; nullopt when
// the member is malformed.
std::optional<int> MemberWeight(std::string_view member,
                                std::string_view& name) {
  const std::size_t semi = member.find(';');
  name = Trim(member.substr(0, semi));
  if (name.empty()) return std::nullopt;
  int weight = 1000;
  if (semi == std::string_view::npos) return weight;
  std::string_view params = member.substr(semi + 1);
  while (true) {
    const std::size_t next = params.find(';');
    const std::string_view param = Trim(params.substr(0, next));
    const std::size_t eq = param.find('=');
    // A parameter without "=" makes the whole member malformed, and so does the empty one after a
    // trailing semicolon, as in "gzip;".
    if (eq == std::string_view::npos) return std::nullopt;
    if (EqualsIgnoringAsciiCase(Trim(param.substr(0, eq)), "q")) {
      const std::optional<int> q = ParseQValue(Trim(param.substr(eq + 1)));
      if (!q) return std::nullopt;
      // The scan goes on after a q, so later parameters are still checked and a later q replaces
      // this one.
      weight = *q;
    }
    if (next == std::string_view::npos) return weight;
    params.remove_prefix(next + 1);
  }
}

}  // namespace

int CodingWeight(const Request& r, std::string_view coding) {
  bool has_field = false;
  // The coding's own weight and that of "*" are collected apart, so their order in the list does
  // not matter.
  std::optional<int> own;
  std::optional<int> any;
  for (const Header& h : r.headers) {
    if (!EqualsIgnoringAsciiCase(h.name, "Accept-Encoding")) continue;
    has_field = true;
    std::string_view value = h.value;
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view member = Trim(value.substr(0, comma));
      value.remove_prefix(comma == std::string_view::npos ? value.size()
                                                          : comma + 1);
      if (member.empty()) continue;
      std::string_view name;
      const std::optional<int> weight = MemberWeight(member, name);
      if (!weight) continue;
      // A coding listed twice keeps its highest weight.
      std::optional<int>* slot = nullptr;
      if (name == "*") {
        slot = &any;
      } else if (SameCoding(name, coding)) {
        slot = &own;
      } else {
        continue;
      }
      *slot = *slot ? std::max(**slot, *weight) : *weight;
    }
  }
  const bool identity = EqualsIgnoringAsciiCase(coding, "identity");
  if (!has_field) return identity ? 1000 : 0;
  // Presence is tested, not the value: for "*, gzip;q=0" gzip's own 0 wins over the 1000 of "*".
  if (own) return *own;
  if (any) return *any;
  return identity ? 1000 : 0;
}

bool AcceptsGzip(const Request& r) { return CodingWeight(r, "gzip") > 0; }

}  // namespace tf::http
