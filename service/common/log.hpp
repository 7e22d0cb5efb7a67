// The service's logging facade: records with a level, a target and a message.
//
// Started without --log-level, the service installs no sink and never raises the maximum level,
// which therefore stays Off: every record's level test fails and no record is ever formatted.
// Call sites still describe their records completely; --log-level installs the standard-error
// sink (stderr_sink.hpp) and raises the maximum level, and that is all it takes to see them.
#pragma once

#include <string>
#include <string_view>

namespace sentrel::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// Target of the website check's records.
inline constexpr std::string_view kWebsiteTarget = "sentrel::monitors::website";
// Target of the server's own events: listening, refused connections and requests, shutdown.
inline constexpr std::string_view kServerTarget = "sentrel::server";
// Target of the metrics listener's events.
inline constexpr std::string_view kMetricsTarget = "sentrel::metrics";

// Receives the records that pass the level test.
using Sink = void (*)(Level level, std::string_view target, const std::string& message);

// The most verbose level that is recorded; Off unless a program raises it.
Level max_level();
void set_max_level(Level level);
void set_sink(Sink sink);

// True when a record at `level` passes the facade's level test.
inline bool admits(Level level) { return level != Level::Off && level <= max_level(); }

// Makes a record when the facade admits `level`; `make_message` is called only then, so a
// record that is not admitted costs one comparison and no formatting.
void write(Level level, std::string_view target, const std::string& message);
template <class MakeMessage>
void record(Level level, std::string_view target, MakeMessage&& make_message) {
  if (admits(level)) write(level, target, make_message());
}

}  // namespace sentrel::log
