#pragma once

// The syntax of a connection string as far as we read it ourselves: split
// into its pairs and masked (SplitConnString and MaskPassword, declared in
// conninfo.h). The client library parses the string too, but refuses the
// keys it does not know (the pool's, run-time parameters), and its reasons
// quote passwords.

#include <string>
#include <string_view>

namespace tf::store {

// `text`, taken from `conninfo`, quoted for a reason: as it is where the
// masked string shows it as a whole word, else "xxxxx". A reason thus never
// shows what MaskPassword hides.
std::string QuoteShown(std::string_view conninfo, std::string_view text);

}  // namespace tf::store
