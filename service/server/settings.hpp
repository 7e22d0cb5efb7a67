// The server's fixed settings. None of them can be changed at run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sentrel::server {

// "[::]:9091": one IPv6 socket on the unspecified address that also accepts IPv4 clients.
inline constexpr std::uint16_t kListenPort = 9091;
inline constexpr int kListenBacklog = 1024;

// An idle persistent connection is closed after this long.
inline constexpr std::chrono::seconds kKeepAlive{5};
// A connection that has not delivered a complete request head within this time gets 408.
inline constexpr std::chrono::milliseconds kClientRequestTimeout{5000};
// How long a closing connection waits for the client to close its side.
inline constexpr std::chrono::milliseconds kClientShutdownTimeout{5000};
// SIGTERM lets requests in progress finish for at most this long.
inline constexpr std::chrono::seconds kGracefulShutdownTimeout{30};

// Largest accepted check request body (256 KiB).
inline constexpr std::size_t kCheckBodyLimit = 262144;
// Initial capacity of the buffer that collects a check request body.
inline constexpr std::size_t kCheckBodyInitialCapacity = 8192;

inline constexpr std::string_view kCheckMediaType = "application/protobuf";

}  // namespace sentrel::server
