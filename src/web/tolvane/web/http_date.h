// HTTP dates (Date, Last-Modified, If-Modified-Since) and the request log's time stamp.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::web {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string format_http_date(std::time_t t);

// "06/Nov/1994:08:49:37 +0000"
std::string format_log_time(std::time_t t);

// Parses the three date forms HTTP allows (IMF-fixdate, the obsolete RFC 850 form and asctime),
// all in UTC; none for anything else, so that a malformed If-Modified-Since is ignored.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace tolvane::web
