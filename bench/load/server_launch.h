// Starting the corvane processes the load tool measures.
//
// The tool names each server's port in its config before the start, so
// that an older binary (one without port 0) can be measured side by side.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane::bench {

// A port on 127.0.0.1 that was free a moment ago; dies when there is none.
int FreeLoopbackPort();

// Starts `binary -config <dir>/corvane.conf` in `dir`, standard output and
// standard error appended to <dir>/server.log; returns the child's pid.
pid_t LaunchServer(const std::string& binary, const std::string& dir);

}  // namespace corvane::bench
