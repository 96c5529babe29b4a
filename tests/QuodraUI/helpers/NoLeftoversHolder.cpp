// Not a test of its own: a window test binary that starts one of every kind
// of process the tests start, marks that it holds them all, and waits to be
// killed in the middle (NoLeftovers_test).  The marker file is named by
// QD_HOLDER_MARKER.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HeldChild.h"
#include "NotificationRecorder.h"
#include "PtySession.h"
#include "RunProgram.h"
#include "Spawned.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "WindowManager.h"

using namespace qdtest;

TEST(Holder, StartsEveryKindOfProcessAndWaits) {
    const char* marker = std::getenv("QD_HOLDER_MARKER");
    ASSERT_NE(nullptr, marker);

    // The X server comes from the test main; then the window manager, the
    // service with its stand-in server and mail sink, the session bus with
    // the notification recorder, a program on a terminal of its own, and a
    // child that runs test code.
    WindowManager wm;
    SvcProcess svc;
    svc.start();
    NotificationRecorder notes;
    PtySession onTerminal({"/bin/sleep", "303"}, {"PATH=/usr/bin:/bin"});
    HeldChild held(false, [] { return std::string("held"); });
    ASSERT_EQ("held", held.report());

    // Started by a worker thread that has ended since.
    std::unique_ptr<Spawned> fromEndedThread;
    std::thread([&] { fromEndedThread = std::make_unique<Spawned>(std::vector<std::string>{"sleep", "302"}); }).join();
    // A shell that waits for its own command (the shell's child, not this
    // process's), started by a thread that waits for the shell.
    std::thread([] { runShell("sleep 301; true"); }).detach();

    writeFile(marker, "holding\n");
    // Ends in time should nobody kill it.
    std::this_thread::sleep_for(std::chrono::seconds(90));
    FAIL() << "nobody killed the holder";
}
