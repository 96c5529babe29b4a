/*
 * Defines the one copy of each result-line prefix, trailing blank included.
 */
#include "MsgsUItoSvc.h"

namespace Ipc {

const std::string TST_LINE_START_ERR = "- ";
const std::string TST_LINE_START_WARN = "* ";
const std::string TST_LINE_START_PASS = "+ ";
const std::string TST_LINE_START_DESCR = "    -> ";

}  // namespace Ipc
