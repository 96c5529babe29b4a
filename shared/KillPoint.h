#pragma once

// Test seams of the crash-safe protocols and of what another account can do
// between two steps.  Without their environment variables they do nothing.

// The crash tests (the archive swap, the way an item leaves the spool, a
// move across file systems) name one step in the environment variable
// QUODRA_TEST_KILL_AT, and the process kills itself (SIGKILL) right after
// that step, as a power cut or a kill there would.  Any thread.
void killPointForTests(const char* step);

// A test that must act at one exact moment (a file swapped between its
// check and its open) names the step in QUODRA_TEST_PAUSE_AT and a file
// path in QUODRA_TEST_PAUSE_FILE: the first thread to reach that step
// creates the file and waits, with no limit, until the test removes it;
// later arrivals pass.  The wait stands for a call that hangs: nothing but
// the file's removal ends it.  Any thread.
void pausePointForTests(const char* step);
