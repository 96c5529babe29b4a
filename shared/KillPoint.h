#pragma once

// Test seam of the crash-safe protocols (the archive swap, the way an item
// leaves the spool, a move across file systems): the crash tests name one
// step in the environment variable QUODRA_TEST_KILL_AT, and the process
// kills itself (SIGKILL) right after that step, as a power cut or a kill
// there would.  Without the variable it does nothing.  Any thread.
void killPointForTests(const char* step);
