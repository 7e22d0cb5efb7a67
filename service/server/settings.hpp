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

// Bytes a connection asks for per read of its socket.
inline constexpr std::size_t kReadSize = 16384;
// The first read of an HTTP/1 request asks for this much, since most check requests are a few
// hundred bytes; a larger request doubles its buffer, up to kReadSize a read. A connection whose
// check is held for long thus keeps no full read buffer meanwhile.
inline constexpr std::size_t kFirstReadSize = 1024;
// The most an HTTP/1 connection holds unparsed: a head is limited to 8 KiB by the parser; the
// rest is room for pipelined requests.
inline constexpr std::size_t kHttp1BufferLimit = 65536;
// The most an HTTP/2 connection gathers from its session for one write.
inline constexpr std::size_t kHttp2WriteBatch = 65536;
// The streams an HTTP/2 client may have open at once.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 128;

// Largest accepted check request body (256 KiB).
inline constexpr std::size_t kCheckBodyLimit = 262144;
// The most a check request's declared length reserves before its body arrives; a larger body
// grows its buffer as it comes.
inline constexpr std::size_t kCheckBodyReserved = 16384;

inline constexpr std::string_view kCheckMediaType = "application/protobuf";

}  // namespace sentrel::server
