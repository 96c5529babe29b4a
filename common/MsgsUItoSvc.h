#pragma once

// The prefixes of configuration test result lines: the service's tests put
// them in front of their lines, the client's test window colours lines by
// them.  A line without one of them is plain text (a test's announcement).

#include <string>

namespace Ipc {

// "- ": a failed test.
extern const std::string TST_LINE_START_ERR;
// "* ": a warning.
extern const std::string TST_LINE_START_WARN;
// "+ ": a passed test.
extern const std::string TST_LINE_START_PASS;
// "    -> ": a description under the result line before it.
extern const std::string TST_LINE_START_DESCR;

}  // namespace Ipc
