// The updater program; everything happens in updater_main.
#include <malloc.h>

#include "engine/entry.hpp"

int main(int argc, char** argv) {
  // The threads that decode items ahead allocate what the run's thread frees. In one arena the
  // freed blocks serve the next allocations of either thread; an arena per thread kept up to
  // 6 MiB more of the peak resident, for no measurable gain in time. A failed call changes only
  // that figure.
  static_cast<void>(mallopt(M_ARENA_MAX, 1));
  return updater_main(argc, argv);
}
