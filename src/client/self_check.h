// `client --self-check`: loads what the client needs on this machine and reports.
#pragma once

namespace tolvane::client {

// Prints "ok" and returns 0 when everything loads; otherwise prints the first failure as one
// line and returns 1.
int run_self_check(int argc, char** argv);

}  // namespace tolvane::client
