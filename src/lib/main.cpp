/*
 * Hands the command line and lumora::run to start_runtime and returns its result.
 */
#include "framework/panic.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) { return lumora::framework::start_runtime(argc, argv, lumora::run); }
