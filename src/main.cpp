/*
 * Hands the command line to brivel::app::Main and returns its exit code.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return brivel::app::Main(argc, argv); }
