/*
 * Hands control straight to run(), whose return value becomes the process exit status.
 */
#include "run.h"

int main() { return veltraxon_desktop_lib::run(); }
