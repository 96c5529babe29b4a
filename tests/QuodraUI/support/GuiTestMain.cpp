// The main of every GUI test binary: a display of its own, the window
// framework started with the client's application class (without its main
// window), wx asserts turned into test failures, every modal dialog through
// the recorder, an event loop active for the whole run, and a test that
// changes the environment failed (GuiEnv.h says why).

#include <cstdio>
#include <string>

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

// Fails the test that set, changed or removed a variable: the window
// framework's threads read the environment meanwhile, so the change was a
// race that crashes only now and then.
class EnvironmentKept : public testing::EmptyTestEventListener {
public:
    explicit EnvironmentKept(qdtest::GuiEnv& env) : m_env(env) {}

    void OnTestEnd(const testing::TestInfo&) override {
        for (const std::string& name : m_env.changedSinceKept())
            ADD_FAILURE() << name << " was changed after the window framework started: set it in GuiEnv";
    }

private:
    qdtest::GuiEnv& m_env;
};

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
    env.keepEnvironment();
    testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKept(env));  // owned by gtest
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
