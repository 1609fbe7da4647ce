#pragma once

// Content codings a request accepts (Accept-Encoding, RFC 9110 §12.5.3).

#include <string_view>

#include "http/message.h"

namespace tf::http {

// The weight in thousandths (0-1000) that the Accept-Encoding fields of `r`
// give `coding`, names compared ignoring case ("x-gzip" is "gzip"): its own
// q when listed, else that of "*" when listed, else 0; "identity" unlisted
// weighs 1000 unless "*" weighs it. A member with an unreadable q is ignored.
// Without the field only "identity" weighs: a reader that asks for nothing
// gets the unencoded bytes.
int CodingWeight(const Request& r, std::string_view coding);

// Whether `r` accepts a gzip body: CodingWeight(r, "gzip") > 0.
bool AcceptsGzip(const Request& r);

}  // namespace tf::http
