// Tells a request's handler, on the worker that owns the request, that the client no longer waits
// for the answer (its connection closed or its HTTP/2 stream was reset). The connection emits it;
// a handler that holds work elsewhere (a transfer in the shared HTTP client) installs a reaction
// that cancels that work. Single-threaded: used only on the owning worker's thread.
#pragma once

#include <functional>
#include <utility>

namespace sentrel {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Marks the request as abandoned and runs the installed reaction, once.
  void emit() {
    if (emitted_) return;
    emitted_ = true;
    if (auto reaction = std::exchange(reaction_, nullptr)) reaction();
  }

  bool emitted() const { return emitted_; }

  // Installs the reaction to an emit, replacing any earlier one; runs it at once when the
  // signal was already emitted. An empty function removes the reaction.
  void on_emit(std::function<void()> reaction) {
    if (emitted_) {
      if (reaction) reaction();
      return;
    }
    reaction_ = std::move(reaction);
  }

 private:
  bool emitted_ = false;
  std::function<void()> reaction_;
};

}  // namespace sentrel
