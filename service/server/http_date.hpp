// The value of the Date header for answers, in the IMF-fixdate form.
#pragma once

#include <string_view>

namespace sentrel::server {

// The current time, e.g. "Sun, 06 Nov 1994 08:49:37 GMT". Formatted at most once per second
// per thread; the view is valid until the next call on the same thread.
std::string_view http_date_now();

}  // namespace sentrel::server
