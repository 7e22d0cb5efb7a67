/*
 * Keeps the level and the sink as process-wide atomics with relaxed order; write does nothing
 * until a sink is set, and with the level Off nothing reaches it.
 */
#include "common/log.hpp"

#include <atomic>

namespace sentrel::log {
namespace {
std::atomic<Level> g_max_level{Level::Off};
std::atomic<Sink> g_sink{nullptr};
}  // namespace

Level max_level() { return g_max_level.load(std::memory_order_relaxed); }
void set_max_level(Level level) { g_max_level.store(level, std::memory_order_relaxed); }
void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_relaxed); }

void write(Level level, std::string_view target, const std::string& message) {
  if (Sink sink = g_sink.load(std::memory_order_relaxed)) sink(level, target, message);
}

}  // namespace sentrel::log
