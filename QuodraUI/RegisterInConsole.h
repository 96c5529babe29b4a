#pragma once

// Registers the node from the terminal, without any window.  Returns: the
// process's exit code, 0 for success and 1 for failure.
//
// Not built yet: it reports on standard error that terminal registration is
// not available and returns 1.
int registerInConsole();
