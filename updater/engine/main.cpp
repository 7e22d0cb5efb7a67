// The updater program; everything happens in updater_main.
#include "engine/entry.hpp"

int main(int argc, char** argv) { return updater_main(argc, argv); }
