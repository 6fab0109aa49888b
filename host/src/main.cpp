/*
 * Hands the command line to run_desktop_host, which never returns.
 */
#include "lib.hpp"

int main(int argc, char** argv) { orlavie::run_desktop_host(argc, argv); }
