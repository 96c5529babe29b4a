// The application object and its command line, inside a test process with
// the framework running: the switches and paths, a start that cannot parse
// its command line, a start that builds the main window, the end of a run
// by an exception, and the trace switch taken from the client settings.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/cmdline.h>
#include <wx/log.h>

#include "ClientSettings.h"
#include "GuiTest.h"
#include "Log.h"
#include "LogMark.h"
#include "LogText.h"
#include "MainFrame.h"
#include "QuodraUIApp.h"

using namespace qdtest;

namespace {

// The arguments of a command line, with the program name first.
class Args {
public:
    explicit Args(std::vector<std::string> args) : m_args(std::move(args)) {
        m_args.insert(m_args.begin(), "QuodraUI");
        for (auto& a : m_args)
            m_ptrs.push_back(const_cast<char*>(a.c_str()));
        m_ptrs.push_back(nullptr);
        for (auto& a : m_args)
            m_wide.push_back(wxString::FromUTF8(a).ToStdWstring());
        for (auto& w : m_wide)
            m_wptrs.push_back(const_cast<wchar_t*>(w.c_str()));
        m_wptrs.push_back(nullptr);
    }
    int argc() const { return int(m_args.size()); }
    char** argv() { return m_ptrs.data(); }
    wchar_t** wargv() { return m_wptrs.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_ptrs;
    std::vector<std::wstring> m_wide;
    std::vector<wchar_t*> m_wptrs;
};

class QuodraUIAppTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        resetApp();
    }
    void TearDown() override {
        resetApp();
        GuiTest::TearDown();
    }

    static QuodraUIApp& app() { return wxGetApp(); }

    static void resetApp() {
        app().dropOnly = app().noUI = app().move = false;
        app().files.clear();
        app().mainFrame = nullptr;
        QuodraUIApp::unsendable.clear();
    }

    // Gives the application this command line, as the framework does.
    static void setCommandLine(Args& args) {
        app().argc = args.argc();
        app().argv.Init(args.argc(), args.wargv());
    }
};

struct DumpCase {
    std::vector<std::string> args;
    std::string list;
};

TEST_F(QuodraUIAppTest, ArgumentsAreListedQuotedAndJoined) {
    const DumpCase cases[] = {
        {{}, ""},
        {{"a", "b"}, "\"a\", \"b\""},
        {{"-m", "with space.pdf"}, "\"-m\", \"with space.pdf\""},
        {{"caf\xC3\xA9"}, "\"caf\xC3\xA9\""},
    };
    for (const DumpCase& c : cases) {
        Args args(c.args);
        EXPECT_EQ(c.list, dumpArgs(args.argc(), args.argv()));
    }
}

struct ParseCase {
    std::vector<std::string> args;
    bool noUI;
    bool dropOnly;
    bool move;
    std::vector<std::string> files;
    std::vector<std::string> lines;
};

TEST_F(QuodraUIAppTest, SwitchesAndPathsSetTheRunsFlagsWithOneLineEach) {
    const std::string installed = "QuodraUI started after installation";
    const std::string hidden = "QuodraUI started without showing any UI";
    const std::string drop = "App started to drop file: ";
    const ParseCase cases[] = {
        {{}, false, false, false, {}, {}},
        {{"-r"}, false, false, false, {}, {installed}},
        {{"--register"}, false, false, false, {}, {installed}},
        {{"-noui"}, true, false, false, {}, {hidden}},
        {{"--no_windows", "-r"}, true, false, false, {}, {installed, hidden}},
        {{"-m"}, false, false, false, {}, {}},
        {{"a.pdf"}, false, true, false, {"a.pdf"}, {drop + "a.pdf"}},
        {{"-m", "b c.pdf", "d/"}, false, true, true, {"b c.pdf", "d/"}, {drop + "b c.pdf", drop + "d/"}},
        {{"--move", "caf\xC3\xA9.pdf"}, false, true, true, {"caf\xC3\xA9.pdf"}, {drop + "caf\xC3\xA9.pdf"}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        resetApp();
        LogMark mark;
        Args args(c.args);
        wxCmdLineParser parser(args.argc(), args.wargv());
        QuodraUIApp::initCmdLineParser(parser);
        ASSERT_EQ(0, parser.Parse(false));
        EXPECT_TRUE(app().OnCmdLineParsed(parser));
        EXPECT_EQ(c.noUI, app().noUI);
        EXPECT_EQ(c.dropOnly, app().dropOnly);
        EXPECT_EQ(c.move, app().move);
        std::vector<std::string> files;
        for (const wxString& f : app().files)
            files.push_back(f.utf8_string());
        EXPECT_EQ(c.files, files);
        // The lines, in order.
        const std::string log = mark.text();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = log.find(line, at);
            EXPECT_NE(std::string::npos, at) << line;
        }
        EXPECT_EQ(c.lines.size(), countOf(log, "\n"));
    }
}

TEST_F(QuodraUIAppTest, CommandLineThatCannotBeParsedEndsTheStartWithAnErrorBox) {
    for (const char* arg : {"-h", "--help", "-x"}) {
        SCOPED_TRACE(arg);
        recorder().reset();
        LogMark mark;
        Args args({arg});
        setCommandLine(args);
        recorder().answerNext(wxID_OK);
        EXPECT_FALSE(app().QuodraUIApp::OnInit());
        ASSERT_EQ(1u, recorder().boxes().size());
        const ShownBox& box = recorder().boxes()[0];
        EXPECT_EQ("Quodra Configuration", box.title);
        EXPECT_EQ("Cannot start the application.\n\nContact customer service for help.", box.text);
        EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP),
                  box.style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxCENTRE | wxSTAY_ON_TOP));
        EXPECT_EQ(nullptr, box.parent);
        EXPECT_TRUE(contains(mark.text(), "ERR:UI framework initialization failed "));
        EXPECT_EQ(nullptr, app().mainFrame);
    }
}

TEST_F(QuodraUIAppTest, StartBuildsTheMainWindowWhichEndsARunWithoutWindowsByItself) {
    Args args({"-noui"});
    setCommandLine(args);
    EXPECT_TRUE(app().QuodraUIApp::OnInit());
    ASSERT_NE(nullptr, app().mainFrame);
    EXPECT_EQ(app().mainFrame, app().GetTopWindow());
    EXPECT_TRUE(app().noUI);
    // Nothing is pending, nothing shown: the window ends once the loop runs.
    EXPECT_TRUE(pumpUntil([] { return wxTopLevelWindows.empty(); }));
}

TEST_F(QuodraUIAppTest, NamesThatAreNotUtf8AreFoundAndShownWithTheirStrayBytesEscaped) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
    } cases[] = {
        {{}, {}},
        {{"-m", "caf\xC3\xA9.pdf", "d/"}, {}},
        {{"caf\xE9.pdf"}, {"caf\\xe9.pdf"}},
        {{"-noui", "ok.pdf", "\xFF\xFE", "\xC3\xA9t\xE9/x\xE2\x82"}, {"\\xff\\xfe", "\xC3\xA9t\\xe9/x\\xe2\\x82"}},
        {{"\xC0\xAF"}, {"\\xc0\\xaf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Args args(c.args);
        EXPECT_EQ(c.names, unsendableArgs(args.argc(), args.argv()));
    }
    EXPECT_EQ(
        "Nothing was sent. These names are not valid UTF-8 text and cannot be sent:\n\"caf\\xe9.pdf\"\n\"b\\xff\"\n"
        "Please rename them and try again.",
        unsendableMessage({"caf\\xe9.pdf", "b\\xff"}));
}

TEST_F(QuodraUIAppTest, CommandLineWithANameThatIsNotUtf8IsRefusedWithoutAMainWindow) {
    for (bool noUI : {false, true}) {
        SCOPED_TRACE(noUI ? "without windows" : "with windows");
        resetApp();
        recorder().reset();
        LogMark mark;
        std::vector<std::string> raw{"ok.pdf", "caf\xE9.pdf"};
        if (noUI)
            raw.insert(raw.begin(), "-noui");
        Args args(raw);
        QuodraUIApp::unsendable = unsendableArgs(args.argc(), args.argv());
        setCommandLine(args);
        const std::string text = unsendableMessage({"caf\\xe9.pdf"});
        if (!noUI)
            recorder().answerNext(wxID_OK);
        EXPECT_FALSE(app().QuodraUIApp::OnInit());
        EXPECT_EQ(nullptr, app().mainFrame);
        EXPECT_TRUE(app().files.empty());
        EXPECT_FALSE(app().dropOnly);
        if (noUI) {
            EXPECT_TRUE(recorder().boxes().empty());
        } else {
            ASSERT_EQ(1u, recorder().boxes().size());
            EXPECT_EQ(text, recorder().boxes()[0].text);
            EXPECT_EQ("Quodra", recorder().boxes()[0].title);
            EXPECT_EQ(long(wxICON_ERROR), recorder().boxes()[0].style & wxICON_MASK);
        }
        const std::string log = mark.text();
        EXPECT_TRUE(contains(log, "ERR:" + Log::escaped(text))) << log;
        EXPECT_FALSE(contains(log, "App started to drop file")) << log;
    }
}

struct ExcCase {
    const char* name;
    std::function<void()> thrower;
    std::string text;
};

TEST_F(QuodraUIAppTest, ExceptionThatEscapesAHandlerEndsTheLoopAndIsReportedAsPlainText) {
    const ExcCase cases[] = {
        {"standard", [] { throw std::runtime_error("Service 100% gone %s %n"); }, "Service 100% gone %s %n"},
        {"json", [] { throw json::Exc("JSON error: Wrong type"); }, "JSON error: Wrong type"},
        {"anything else", [] { throw 42; }, "Unknown error"},
    };
    for (const ExcCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        LogMark mark;
        try {
            c.thrower();
        } catch (...) {
            EXPECT_FALSE(app().OnExceptionInMainLoop());
        }
        EXPECT_TRUE(contains(mark.text(), "ERR:Main UI loop exited forcefully. " + c.text + "\n"));
        recorder().answerNext(wxID_OK);
        wxLog::FlushActive();
        ASSERT_EQ(1u, recorder().boxes().size());
        EXPECT_TRUE(contains(recorder().boxes()[0].text,
                             "Exiting application prematurely. Please check service or contact customer "
                             "support.\nError: " + c.text))
            << recorder().boxes()[0].text;
    }
}

TEST_F(QuodraUIAppTest, ApplicationObjectSwitchesTracingFromTheClientSettings) {
    // A second application object, only to watch its constructor; the
    // running one is put back afterwards.
    wxAppConsole* const running = wxApp::GetInstance();
    const ClientSettings saved = ClientSettings::inst();
    for (bool trace : {true, false}) {
        ClientSettings::inst().preInitTrace = trace;
        g_LogVerbose = !trace;
        {
            QuodraUIApp another;
            EXPECT_EQ(trace, g_LogVerbose);
        }
        wxApp::SetInstance(running);
    }
    ClientSettings::inst() = saved;
    g_LogVerbose = false;
}

}  // namespace
