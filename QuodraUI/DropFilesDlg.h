#pragma once

// Carries one drop of files and folders from the client to the upload
// service: checks the drop against the service's current settings, sends
// each item as one file drop on a proxy of its own, waits for every answer,
// removes the local items afterwards in move mode, and ends with a desktop
// notification.
//
// The dialog itself is a small borderless window that stays hidden; it shows
// itself only as a progress window at the bottom right of the work area when
// the drop is still running FIRST_TICK_MS after it started, and only until
// the drop stops sending (a box that ends it, or every item sent answered
// while a box about a failed one is open).  Everything else
// it reports goes to message boxes without a parent, to the log and to the
// notification.  Created with `new` by its creator, which keeps no pointer
// to it; it destroys itself (Destroy).  Everything runs on the GUI thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "DropTally.h"
#include "FileDropCmd.h"
#include "MovedItem.h"
#include "Settings.h"
#include "SvcCmdProcessor.h"
#include "SvcProxy.h"
#include "wxDialogExtra.h"

class MainFrame;

class DropFilesDlg : public wxDialogExtra {
public:
    // The manner of the drop.
    enum class DropHow {
        move = 0,  // the local items are removed once the service has confirmed them
        copy = 1,  // the local items stay
    };

    enum : int {
        ID_PROGRESS_TIMER = 6062,
        ID_HIDE_BTN = 6063,
        ID_PROGRESS_TEXT = 6064,
        ID_PROGRESS_GAUGE = 6065,
    };
    // The progress window appears this long after the drop started, then
    // its gauge pulses at every TICK_MS.
    static constexpr int FIRST_TICK_MS = 1319;
    static constexpr int TICK_MS = 333;

    // The caption of the dialog's message boxes.
    static const char* const MSG_CAPTION;  // "Quodra Upload"
    // The title file a dropped folder may carry.
    static const char* const TITLE_FILE;  // "set_title.json"

    // Receives the service's answers to the drop, on the GUI thread (made
    // with SvcCmdProcessor::create).  Owned jointly by the dialog and by
    // every command in flight; it outlives the dialog while commands remain,
    // and then ignores what comes (its window() is null once the dialog has
    // ended).  The items and the count of the drop are its DropTally part.
    class SvcReplyProc : public WindowCmdProcessor<DropFilesDlg>, public DropTally {
    public:
        using SvcCmdProcessor::visit;

        // Takes: the main window (pending-request count) and the dialog
        // (not owned).  paths() empty, doneCount NOT_SENDING.  GUI thread.
        SvcReplyProc(MainFrame* mainFrame, DropFilesDlg* dlg);

        // Sends one file drop per item of paths(), in order: a folder gets
        // the title file first when `settings` ask for it and it holds no
        // ".json" entry.  At the first item that cannot be sent (an empty
        // folder, an empty, missing or unreadable item) the rest is not
        // sent: after its message box the drop ends when it was the first
        // item, else waits for the items already sent.
        void sendFiles(const Settings& settings);

        // The service's settings: the registration and extension checks,
        // then sendFiles.  A refusal shows its message box and ends the
        // dialog with nothing sent.
        void visit(Ipc::GetCfg& cmd) override;

        // One item's answer: a confirmed item counts as done (and in move
        // mode its local files go, see MovedItem); a refused one goes to
        // onDropCmdErr.
        void visit(Ipc::FileDrop& cmd) override;

        // One sent item failed with `text`: it leaves paths() (or counts as
        // done), an information line, a message box, then the completion
        // test.
        void onDropCmdErr(Ipc::FileDrop& cmd, const std::string& text);

        // A transfer failure: of the settings request (before sending) the
        // drop is aborted with a message box; of a file drop it is that
        // item's failure (onDropCmdErr).  Returns: false.
        bool errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

        // Ends the drop with its notification once every item left in
        // paths() has been answered.
        void chkDone();

        // Returns: the dialog's own proxy; null once the dialog has ended,
        // so that nothing more is sent.
        Ipc::SvcProxy* connection() override;

    private:
        // Ends the drop with nothing (more) to send: the progress window
        // goes first, then the box with `text`, then the dialog.
        void endWithMsg(const wxString& text);

        // Builds the request of `cmd`'s item.  Returns: the error text, or
        // empty when the request holds something to send.
        std::string prepareItem(Ipc::FileDrop& cmd, const Settings& settings) const;

        // The settings the drop was checked against (set by the settings
        // reply).
        std::unique_ptr<Settings> m_settings;
        // Move mode: what each file drop in flight sent of its item.
        std::map<const Ipc::CmdI*, MovedItem> m_moved;
    };

    // Takes: the main window (the parent; its proxy gives the host and port,
    // time-outs and handshake of the dialog's own proxy), the dropped paths
    // and the manner.  Builds the hidden dialog and starts the drop: the
    // settings request goes out, or, for an empty list or a path that cannot
    // be converted, the dialog ends.  GUI thread.
    DropFilesDlg(MainFrame* mainFrame, const wxArrayString& paths, DropHow how);

    // Deletes the progress timer, releases the processor and deletes the
    // proxy (which joins its I/O thread).
    ~DropFilesDlg() override;

    // Starts the progress timer, logs the paths and fills the processor's
    // paths().  Returns: false for an empty list, or after the message box
    // for a path that cannot be converted.
    bool start(const wxArrayString& paths);

    // Ends the dialog: releases the processor and destroys the dialog
    // (deferred; the processor no longer reaches it from now on).  A second
    // call does nothing.
    void done();

    // Returns: the notification text for the processor's paths()
    // (notifyText); empty when there is none.
    std::string notifyMsg() const;

    // Shows the desktop notification (not with the no-windows switch, not
    // for an empty text) and ends the dialog.
    void filesDropped();

    // An error message box with `text`, caption MSG_CAPTION, OK, centred,
    // kept on top and without any parent window, not even the application's
    // top window; nothing with the no-windows switch.  Returns when the user
    // has closed it.  Touches no dialog: the dialog may end while the box is
    // open.
    static void showMsgNoParent(const wxString& text);

    // Moves the dialog so that its bottom right corner meets the bottom
    // right corner of display 0's work area; its size stays.
    void repositionToBottomRight();

    // Stops the progress timer, destroys the three progress controls and
    // hides the dialog: the progress window does not come back.
    void destroyAllProgressCtrls();

    // ---- pure rules --------------------------------------------------------

    // Returns: the name of a dropped item as stored on disk: the last
    // component of its path, with trailing "/" and "." components left out
    // ("d/" and "d/." give "d").
    static boost::filesystem::path itemName(const boost::filesystem::path& item);

    // Returns: the notification text for the accepted items `paths`: empty
    // for none; else "Copy of " (copy only), each item's name as a quoted
    // path joined by ", ", cut after the name that takes the running count
    // (each name's bytes plus 4) above 49 with ", ... (<n> items)" when
    // more follow, and " dropped for upload".
    static std::string notifyText(const std::vector<boost::filesystem::path>& paths, DropHow how);

    // Returns: the title file's content for `folder`: {"title":"<name>"},
    // compact, UTF-8.  Throws: json::Exc when the name is not UTF-8.
    static std::string titleFileContent(const boost::filesystem::path& folder);

    // Returns: whether a top-level entry of `folder`, of any kind, has the
    // extension ".json" in any case.  Throws: filesystem_error of the walk.
    static bool holdsJsonEntry(const boost::filesystem::path& folder);

    // Returns: the manner of the drop.
    DropHow dropHow() const { return m_dropHow; }

    // Returns: the processor; null once the dialog has ended.
    const std::shared_ptr<SvcReplyProc>& replyProc() const { return m_replyProc; }

    // Returns: the timer of the progress window; null until the drop has
    // started.
    const wxTimer* progressTimer() const { return m_progressTimer.get(); }

private:
    void onProgressTimer(wxTimerEvent& event);
    void onBtnHide(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);

    // Builds, places and shows the progress window.
    void showProgress();

    const DropHow m_dropHow;
    std::unique_ptr<Ipc::SvcProxy> m_svcProxy;
    // Cleared when the dialog ends.
    std::shared_ptr<SvcReplyProc> m_replyProc;
    // The progress window's controls (ID_PROGRESS_TEXT, ID_HIDE_BTN,
    // ID_PROGRESS_GAUGE): null until it is shown, and again after "Hide";
    // children of the dialog.
    wxGauge* m_progressGauge = nullptr;
    wxStaticText* m_progressText = nullptr;
    wxButton* m_hideBtn = nullptr;
    std::unique_ptr<wxTimer> m_progressTimer;
    bool m_ended = false;
    bool m_progressShown = false;

    wxDECLARE_EVENT_TABLE();
};
