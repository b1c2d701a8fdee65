#pragma once

// The core program's driver: the client end of the app's private pipe, the method table the app
// calls, the events batched back to it, and the start-up and bounded clean-up around them.

namespace core::driver {

// The entry of ZelkVarnelCore: argv[1] is the pipe's address (`\\.\pipe\NAME`). Returns the exit
// status for the paths that end by returning; some paths end the process themselves.
int Main(int argc, char** argv);

}  // namespace core::driver
