#pragma once

// Answer records for the feed's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "whmcs/records.h"

namespace tf::feed::test {

// The details of ticket `id` with one reply by Alice saying `message`.
inline whmcs::GetTicketResponse Details(std::int64_t id, std::string message) {
  whmcs::GetTicketResponse d;
  d.Result = "success";
  d.Ticketid = id;
  whmcs::GetTicketReply reply;
  reply.Name = "Alice";
  reply.Message = std::move(message);
  d.Replies.Reply = std::vector<whmcs::GetTicketReply>{reply};
  return d;
}

// `record` as the cache stores it; a test failure when it does not encode.
inline std::string Encoded(const auto& record) {
  Result<std::string> doc = whmcs::EncodeJson(record);
  EXPECT_TRUE(doc.has_value());
  return doc.value_or("");
}

}  // namespace tf::feed::test
