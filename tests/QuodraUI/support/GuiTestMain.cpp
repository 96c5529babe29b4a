// The main of every GUI test binary: a display of its own, the window
// framework started with the client's application class (without its main
// window), wx asserts turned into test failures, every modal dialog through
// the recorder, and an event loop active for the whole run.

#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include "GuiEnv.h"
#include "ModalRecorder.h"
#include "QuodraUIApp.h"
#include "WxStrings.h"

namespace {

// The client's application object, without the main window: tests build the
// windows they need.
class GuiTestApp : public QuodraUIApp {
public:
    bool OnInit() override { return true; }
};

void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_string().c_str(), line)
        << "wx assert in " << func.utf8_string() << ": " << cond.utf8_string() << " " << msg.utf8_string();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (at build time) needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    qdtest::GuiEnv env;
    useUtf8Paths();
    wxSetAssertHandler(failOnAssert);
    wxApp::SetInstance(new GuiTestApp);  // the framework owns it
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "the window framework did not start on %s\n", env.display().c_str());
        return 1;
    }
    qdtest::ModalRecorder::inst().Register();
    int rc;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        rc = RUN_ALL_TESTS();
    }
    qdtest::ModalRecorder::inst().Unregister();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
