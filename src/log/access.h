#pragma once

#include <cstdint>
#include <string>

#include "util/time.h"

namespace tf::log {

// What the access-log wrapper gathers about one request.
struct AccessRecord {
  std::string remote_addr;  // "127.0.0.1:54321" or "[::1]:54321"
  std::string user;         // user-information of the URL, may be empty
  Time received;            // when the request reached the wrapper
  std::string method;
  std::string target;    // as it stood in the request line
  std::string protocol;  // "HTTP/1.1"
  int status = 200;
  std::uint64_t size = 0;
};

// One Common Log Format line, ending in a line feed:
// 127.0.0.1 - - [05/Mar/2024:07:08:09 +0000] "GET /x HTTP/1.1" 404 19
std::string FormatAccessLine(const AccessRecord& record);

}  // namespace tf::log
