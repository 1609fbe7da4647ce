#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tf::http {
class ResponseWriter;
}  // namespace tf::http

namespace tf::service {

// Answers the request with a feed document: 200, "application/rss+xml" and
// the document; or, for a document that could not be made, answers 500 with
// the error reply and gives the error. The caller adds nothing either way.
// Gives the number of body bytes written.
[[nodiscard]] Result<std::size_t> SendRSSResponse(
    http::ResponseWriter& w, const Result<std::string_view>& document);
// The same for a document kept elsewhere, sent without a copy.
[[nodiscard]] Result<std::size_t> SendRSSResponse(
    http::ResponseWriter& w, std::shared_ptr<const std::string> document);

}  // namespace tf::service
