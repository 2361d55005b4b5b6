/*
 * Hands the command line to Main and returns its exit status.
 */
#include "entry.h"

int main(int argc, char** argv) { return tidemark::app::Main(argc, argv); }
