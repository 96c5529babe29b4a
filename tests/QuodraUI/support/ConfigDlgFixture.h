#pragma once

// The base of the service configuration dialog's window tests: the client's
// own settings fresh for every case, the dialog opened over a main window
// whose proxy points at a given port, its controls reached by id, and both
// windows ended in the client's order.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "ClientGuiTest.h"
#include "ConfigDlg.h"
#include "EndWindows.h"
#include "EventLoop.h"
#include "MainFrame.h"

namespace qdtest {

class ConfigDlgFixture : public ClientGuiTest {
protected:
    // Leaves the scripted answers to the base, which fails the case for one
    // no box used.
    void TearDown() override {
        endWindowThenFrame(dlg, frame);
        ClientGuiTest::TearDown();
    }

    // Points the proxy of the main windows made after this at `port` on
    // loopback.
    static void serviceAt(const std::string& port) {
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = port;
    }
    static void serviceAt(unsigned short port) { serviceAt(std::to_string(port)); }

    // A new main window and the dialog over it; waits for nothing.
    void makeDlg() {
        frame = new MainFrame();
        dlg = new ConfigDlg(frame.get());
    }

    // Whether the settings and the running state have arrived.
    bool ready() const {
        return dlg->savedSettings() && (enabled(ConfigDlg::ID_PAUSE) || enabled(ConfigDlg::ID_RESUME));
    }

    // makeDlg(), then waits until the dialog is ready.
    void openDlg() {
        makeDlg();
        ASSERT_TRUE(loopUntil([&] { return ready(); }, std::chrono::seconds(20)));
    }

    void openDlgOn(const std::string& port) {
        serviceAt(port);
        openDlg();
    }
    void openDlgOn(unsigned short port) { openDlgOn(std::to_string(port)); }

    // Ends the dialog and the main window and forgets the boxes seen, so
    // that a table's next case starts on none.
    void closeAll() {
        endWindowThenFrame(dlg, frame);
        recorder().reset();
    }

    template <class W>
    W* win(int id) const {
        W* w = dynamic_cast<W*>(dlg->FindWindow(id));
        EXPECT_NE(nullptr, w) << id;
        return w;
    }
    wxButton* button(int id) const { return win<wxButton>(id); }
    wxTextCtrl* text(int id) const { return win<wxTextCtrl>(id); }
    bool enabled(int id) const { return dlg->FindWindow(id)->IsEnabled(); }

    // What a user's click on a radio button or a check box does: the
    // control's new state, then its event.
    void click(int id) {
        wxWindow* w = dlg->FindWindow(id);
        ASSERT_NE(nullptr, w) << id;
        wxCommandEvent ev;
        if (auto* r = dynamic_cast<wxRadioButton*>(w)) {
            r->SetValue(true);
            ev.SetEventType(wxEVT_RADIOBUTTON);
            ev.SetInt(1);
        } else if (auto* c = dynamic_cast<wxCheckBox*>(w)) {
            c->SetValue(!c->GetValue());
            ev.SetEventType(wxEVT_CHECKBOX);
            ev.SetInt(c->GetValue());
        } else {
            FAIL() << "no radio button or check box: " << id;
        }
        ev.SetId(id);
        ev.SetEventObject(w);
        w->GetEventHandler()->ProcessEvent(ev);
    }

    // A click on the button `id`, through its event.
    void press(int id) {
        auto* b = button(id);
        ASSERT_NE(nullptr, b);
        wxCommandEvent ev(wxEVT_BUTTON, id);
        ev.SetEventObject(b);
        b->GetEventHandler()->ProcessEvent(ev);
    }

    // Waits for the box that reports a successful save, the `n`-th box of
    // the case.
    void expectSaved(size_t n) {
        ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == n; }, std::chrono::seconds(20)));
        EXPECT_EQ(0u, recorder().boxes()[n - 1].text.find("Configuration saved successfully."))
            << recorder().boxes()[n - 1].text;
    }

    // Saves the shown settings, answers the outcome box with OK and expects
    // it to be the `n`-th box, reporting success.
    void saveAndConfirm(size_t n) {
        recorder().answerNext(wxID_OK);
        ASSERT_TRUE(dlg->saveQuodraCfg());
        expectSaved(n);
    }

    // The dialog ended (a main window never shown ends with its last
    // request, and takes the dialog with it).
    bool ended() const { return !dlg || dlg->hasEnded(); }

    wxWeakRef<MainFrame> frame;
    wxWeakRef<ConfigDlg> dlg;
};

}  // namespace qdtest
