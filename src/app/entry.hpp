#pragma once
// The process entry: account preparation, global flags, command dispatch.
namespace quillmoth::app {

int Main(int argc, char** argv);

}  // namespace quillmoth::app
