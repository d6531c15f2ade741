/*
 * Hands the process arguments to the application and returns its status.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return quillmoth::app::Main(argc, argv); }
