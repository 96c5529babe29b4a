/*
 * Carries one drop of files or folders to the upload service and ends itself when the outcome is
 * known. The constructor collects the paths and asks for the service's settings; the reply to that
 * request checks the items and sends one request per item, and the later replies are counted until
 * the drop is complete. A message box lets other events run, so the reply code fetches window()
 * again after a box before it touches the dialog. Progress display is separate from this flow and
 * driven by a timer; done() is the common exit.
 */
#include "DropFilesDlg.h"

#include <cctype>
#include <exception>
#include <sstream>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <wx/display.h>
#include <wx/notifmsg.h>

#include "Log.h"
#include "MainFrame.h"
#include "MsgBox.h"
#include "Platform.h"
#include "QuodraUIApp.h"
#include "WxStrings.h"
#include "zjson.h"

namespace fs = boost::filesystem;

const char* const DropFilesDlg::MSG_CAPTION = "Quodra Upload";
const char* const DropFilesDlg::TITLE_FILE = "set_title.json";

// clang-format off
wxBEGIN_EVENT_TABLE(DropFilesDlg, wxDialogExtra)
    EVT_TIMER(DropFilesDlg::ID_PROGRESS_TIMER, DropFilesDlg::onProgressTimer)
    EVT_BUTTON(DropFilesDlg::ID_HIDE_BTN, DropFilesDlg::onBtnHide)
    EVT_CLOSE(DropFilesDlg::onClose)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

// The count above which the notification stops naming items.
const size_t NOTIFY_NAMES_LIMIT = 49;

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 127 are where char is signed.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The first entry of a dropped item that the settings refuse, or empty.  An
// item that cannot be examined passes: sending it reports it as not
// accessible, as it does for an item that has gone meanwhile.
fs::path firstUnacceptable(const Settings& settings, const fs::path& item) {
    try {
        return settings.checkPathForAcceptedExts(item);
    } catch (const fs::filesystem_error& e) {
        LOG_WARN("Drop operation could not check " << item << ". " << e.what());
        return fs::path();
    }
}

std::string notAccessible(const fs::path& item) {
    return "Item(s) at \"" + item.string() + "\" is empty or not accessible";
}

}  // namespace

// ---- reply processor -----------------------------------------------------------

DropFilesDlg::SvcReplyProc::SvcReplyProc(MainFrame* mainFrame, DropFilesDlg* dlg)
    : WindowCmdProcessor<DropFilesDlg>(mainFrame, dlg) {}

// The progress controls go before the box opens, so no moving gauge stays behind a message that
// says the drop has failed.
void DropFilesDlg::SvcReplyProc::endWithMsg(const wxString& text) {
    if (DropFilesDlg* dlg = window())
        dlg->destroyAllProgressCtrls();
    showMsgNoParent(text);
    // The dialog may have ended while the box was open.
    if (DropFilesDlg* dlg = window())
        dlg->done();
}

// Gives the dialog's own proxy, not the main window's, and null once the dialog can no longer be
// reached.
Ipc::SvcProxy* DropFilesDlg::SvcReplyProc::connection() {
    DropFilesDlg* dlg = window();
    return dlg ? dlg->m_svcProxy.get() : nullptr;
}

// Nothing is sent until every item has passed, so one refused entry stops the whole drop.
// Ignorable items are left out first; otherwise an ignored file could make the acceptance check
// fail.
void DropFilesDlg::SvcReplyProc::visit(Ipc::GetCfg& cmd) {
    if (!window())
        return;
    // A document of the wrong shape throws json::Exc here, which the base
    // turns into a transfer failure of the settings request.
    std::unique_ptr<Settings> s(cmd.pSetts());

    if (!isNodeRegistered(*s)) {
        LOG_WARN("Drop operation failed - "
                 << (!Settings::usable(s.get()) ? "invalid configuration!" : "not registered"));
        endWithMsg("Drop operation failed!\n\nYou cannot use unregistered service.");
        return;
    }

    // Tests the dropped item's own name, not the entries inside a folder. itemName keeps a
    // trailing slash from hiding the extension.
    leaveOut([&s](const fs::path& item) { return s->isIgnoredExtension(itemName(item)); });
    for (const fs::path& item : paths()) {
        const fs::path bad = firstUnacceptable(*s, item);
        if (!bad.empty()) {
            LOG_WARN("Drop operation failed because " << item << ", " << bad << " is not acceptable");
            // An entry's name on disk need not be UTF-8: shown lossily.
            endWithMsg("Drop operation failed.\n\nCan not send for upload \"" + utf8ToWxS(item.string()) + "\".\n\"" +
                       utf8ToWxS(bad.filename().string()) + "\" has unacceptable file type");
            return;
        }
    }

    if (paths().empty()) {
        LOG_WARN("Drop operation failed because all items are ignorable");
        endWithMsg("Drop operation failed.\n\nAll items ignorable.");
        return;
    }

    // Stored before sending because the replies to moved items need the settings later, and such a
    // reply may be handled while sendFiles still has a box open.
    m_settings = std::move(s);
    sendFiles(*m_settings);
}

// Returns an empty string when the request is ready to send, otherwise the text to show the user.
// Exceptions derived from std::exception become such a text too, so the caller has a single
// failure path.
std::string DropFilesDlg::SvcReplyProc::prepareItem(Ipc::FileDrop& cmd, const Settings& s) const {
    const fs::path& item = cmd.path;
    try {
        if (fs::is_directory(item)) {
            if (fs::is_empty(item))
                return "\"" + item.string() + "\" is empty";
            // The title file has to be added before prepareReq is called below. A folder that
            // already holds a .json entry gets none.
            if (s.useDirName && !holdsJsonEntry(item))
                cmd.addMemFile(TITLE_FILE, titleFileContent(item));
        }
        if (!cmd.prepareReq())
            return notAccessible(item);
    } catch (const Ipc::FileDrop::FileChanged& e) {
        LOG_INFO("Drop operation refused " << item << ". " << e.what());
        return e.what();
    } catch (const std::exception& e) {
        LOG_INFO("Drop operation cannot read " << item << ". " << e.what());
        return notAccessible(item);
    }
    return std::string();
}

void DropFilesDlg::SvcReplyProc::sendFiles(const Settings& s) {
    // From here on a transfer failure counts against a single item; before this call
    // errorInTransitGui treats it as the end of the whole drop.
    startSending();
    const DropFilesDlg* dlg = window();
    const bool move = dlg && dlg->m_dropHow == DropHow::move;
    for (size_t i = 0; i < paths().size(); ++i) {
        auto cmd = std::make_shared<Ipc::FileDrop>(shared_from_this(), paths()[i]);
        const std::string error = prepareItem(*cmd, s);
        if (error.empty()) {
            // Taken before the proxy's thread starts emptying the queue.
            if (move)
                m_moved.emplace(cmd.get(), MovedItem(cmd->path, cmd->files));
            sendCmd(cmd);
            itemSent();
            continue;
        }

        LOG_WARN("Drop operation failed " << error);
        if (!window())
            return;
        // With items A, B and C and B unreadable, A is already sent, the loop stops at B and C is
        // never tried. The dialog must then stay for A's reply. If A itself is unreadable, nothing
        // is under way and the drop ends at once.
        const bool first = i == 0;
        wxString text = "Drop operation failed.\n\n" + utf8ToWxS(error);
        if (!first)
            text += "\n\nOther items may have already been sent!";
        if (first) {
            endWithMsg(text);
            return;
        }
        // Replies of the items already sent may be handled while the box is
        // open; the items never sent are told from those by what was sent.
        showMsgNoParent(text);
        if (!window())
            return;
        dropUnsent();
        // The last outstanding reply may have come while the box was open; without this check no
        // later event would end the drop.
        chkDone();
        return;
    }
}

// Takes the record of a moved item out first, whatever the outcome, since it is keyed by the
// command's address and must not outlive the command. The sources are touched only after a
// positive reply that still finds the dialog, so a refusal or an early close leaves them in place.
void DropFilesDlg::SvcReplyProc::visit(Ipc::FileDrop& cmd) {
    const auto movedIt = m_moved.find(&cmd);
    std::unique_ptr<MovedItem> sent;
    if (movedIt != m_moved.end()) {
        sent = std::make_unique<MovedItem>(std::move(movedIt->second));
        m_moved.erase(movedIt);
    }
    if (!window())
        return;
    if (!cmd.ok) {
        onDropCmdErr(cmd, cmd.msg);
        return;
    }
    confirmed();
    if (sent && m_settings)
        sent->removeConfirmed(*m_settings);
    chkDone();
}

void DropFilesDlg::SvcReplyProc::onDropCmdErr(Ipc::FileDrop& cmd, const std::string& text) {
    // Needed for transfer failures, which do not pass through visit; after a refused reply the
    // entry is already gone and this does nothing.
    m_moved.erase(&cmd);
    if (!window())
        return;
    // Counted before the box opens, so that a timer tick during the box can see that nothing is in
    // flight and remove the progress window.
    failed(cmd.path);
    LOG_INFO("Ipc " << cmd.name() << " request failed for " << cmd.path << ". " << text);
    showMsgNoParent("Failed to send for upload \"" + utf8ToWxS(cmd.path.string()) +
                    "\"\nPlease contact customer service for help.\n\n" + utf8ToWxS(text));
    if (!window())
        return;
    chkDone();
}

bool DropFilesDlg::SvcReplyProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    if (!window())
        return false;
    // Until sending starts the settings request is the one under way, and without its answer no
    // item can be checked.
    if (!sending()) {
        endWithMsg("Drop files operation aborted - service communication failure.\n\n" + utf8ToWxS(text));
        return false;
    }
    if (auto drop = std::dynamic_pointer_cast<Ipc::FileDrop>(cmd))
        onDropCmdErr(*drop, text);
    return false;
}

void DropFilesDlg::SvcReplyProc::chkDone() {
    DropFilesDlg* dlg = window();
    if (dlg && complete())
        dlg->filesDropped();
}

// ---- dialog --------------------------------------------------------------------

DropFilesDlg::DropFilesDlg(MainFrame* mainFrame, const wxArrayString& paths, DropHow how)
    : wxDialogExtra(mainFrame, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                    wxBORDER_NONE | wxSTAY_ON_TOP | wxCLIP_CHILDREN),
      m_dropHow(how) {
    // The drop gets a connection of its own with the main window's host, timeouts and handshake.
    // It must exist before the first sendCmd, because connection() hands it out.
    const Ipc::SvcProxy* main = mainFrame->svcProxy();
    m_svcProxy = std::make_unique<Ipc::SvcProxy>(main->hostPort, main->timeouts, main->handshakeFactory);
    m_replyProc = SvcCmdProcessor::create<SvcReplyProc>(mainFrame, this);
    if (!start(paths)) {
        done();
        return;
    }
    m_replyProc->sendCmd(std::make_shared<Ipc::GetCfg>(m_replyProc));
}

// The proxy goes last because the processor's connection() hands out a raw pointer to it.
DropFilesDlg::~DropFilesDlg() {
    m_progressTimer.reset();
    m_replyProc.reset();
    m_svcProxy.reset();
}

// All or nothing: one path that cannot be converted refuses the whole drop, and the constructor
// then ends the dialog without asking for the settings.
bool DropFilesDlg::start(const wxArrayString& paths) {
    if (paths.empty())
        return false;
    LOG_INFO("Sending for upload " << paths.size() << " dropped path(s):");
    for (size_t i = 0; i < paths.size(); ++i) {
        LOG_INFO("Dropped path " << wxS2Str(paths[i]));
        try {
            m_replyProc->add(fs::path(paths[i].ToStdWstring()));
        } catch (const std::exception& e) {
            LOG_INFO("DropFiles failed to convert " << paths.size() << " dropped path(s). Failed on idx " << i
                                                    << "Error: " << e.what());
            showMsgNoParent("Failed to send item for upload!\n\n" + utf8ToWxS(e.what()));
            return false;
        }
    }
    // Only now: no progress window behind the box of a path refused above.
    m_progressTimer = std::make_unique<wxTimer>(this, ID_PROGRESS_TIMER);
    // A single shot, so a drop finished before this tick never shows a progress window.
    // showProgress restarts the same timer as a repeating one.
    m_progressTimer->StartOnce(FIRST_TICK_MS);
    return true;
}

// May be called repeatedly; the flag keeps Destroy() from running twice. Destroy() deletes the
// dialog later, not at once, so callers can still return through its methods, but the dialog has
// to be created on the heap.
void DropFilesDlg::done() {
    if (m_ended)
        return;
    m_ended = true;
    if (m_progressTimer)
        m_progressTimer->Stop();
    m_replyProc.reset();
    // From here on the processor no longer reaches this dialog: it is
    // scheduled for destruction.
    Destroy();
}

std::string DropFilesDlg::notifyMsg() const {
    return m_replyProc ? notifyText(m_replyProc->paths(), m_dropHow) : std::string();
}

void DropFilesDlg::filesDropped() {
    // Taken before done(), which releases the processor that holds the paths.
    const std::string text = notifyMsg();
    LOG_TRACE(text);
    if (!wxGetApp().noUI && !text.empty()) {
        wxNotificationMessage note("Quodra " + Platform::inst()->exeVer(), utf8ToWxS(text), nullptr,
                                   wxICON_INFORMATION);
        if (!note.Show(wxNotificationMessage::Timeout_Auto))
            LOG_TRACE("Drop notification not shown: no desktop notification service answered");
    }
    done();
}

void DropFilesDlg::showMsgNoParent(const wxString& text) {
    MsgBox::showNoParent(text, MsgBox::ALERT_BOX, MSG_CAPTION);
}

void DropFilesDlg::repositionToBottomRight() {
    const wxRect area = wxDisplay(0u).GetClientArea();
    const wxSize size = GetSize();
    // GetRight() and GetBottom() name the last pixel inside the area, hence the + 1. On an area
    // 1920 wide starting at 0, GetRight() is 1919 and a window 300 wide goes to x = 1620.
    Move(area.GetRight() + 1 - size.x, area.GetBottom() + 1 - size.y);
}

// Removes the display, not the drop: the dialog lives on hidden and still receives replies. The
// pointers are cleared so a second call is harmless, and m_progressShown stays set so that no tick
// builds the controls again.
void DropFilesDlg::destroyAllProgressCtrls() {
    if (m_progressTimer)
        m_progressTimer->Stop();
    if (m_progressText)
        m_progressText->Destroy();
    if (m_progressGauge)
        m_progressGauge->Destroy();
    if (m_hideBtn)
        m_hideBtn->Destroy();
    m_progressText = nullptr;
    m_progressGauge = nullptr;
    m_hideBtn = nullptr;
    Hide();
}

void DropFilesDlg::showProgress() {
    m_progressShown = true;
    const auto du = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
    const auto width = [this](int w) { return wxSize(ConvertDialogToPixels(wxSize(w, 0)).x, -1); };
    m_progressText = new wxStaticText(this, ID_PROGRESS_TEXT, "Copying Files...", du(5, 7), width(95));
    m_hideBtn = new wxButton(this, ID_HIDE_BTN, "Hide", du(100, 5));
    m_progressGauge = new wxGauge(this, ID_PROGRESS_GAUGE, 99, du(5, 20), width(150), wxGA_HORIZONTAL | wxGA_SMOOTH);
    Fit();
    // Fit() ends at the edges of the controls; this adds a margin at the right and bottom. The
    // move to the corner follows because it depends on the final size.
    SetClientSize(GetClientSize() + ConvertDialogToPixels(wxSize(5, 5)));
    repositionToBottomRight();
    Show();
    m_progressTimer->Start(TICK_MS, wxTIMER_CONTINUOUS);
}

void DropFilesDlg::onProgressTimer(wxTimerEvent&) {
    if (m_ended || !m_replyProc)
        return;
    // Every item sent has been answered while the box of a failed item
    // holds the drop open: nothing is being sent any more.
    if (m_replyProc->sending() && !m_replyProc->inFlight()) {
        destroyAllProgressCtrls();
        return;
    }
    // The first tick builds the window and later ones pulse the gauge, as no percentage is known.
    if (m_progressGauge)
        m_progressGauge->Pulse();
    else if (!m_progressShown)
        showProgress();
}

void DropFilesDlg::onBtnHide(wxCommandEvent&) {
    // The upload goes on without its window, unlike a close, which ends the dialog.
    destroyAllProgressCtrls();
}

void DropFilesDlg::onClose(wxCloseEvent&) {
    done();
}

// ---- pure rules ----------------------------------------------------------------

fs::path DropFilesDlg::itemName(const fs::path& item) {
    // Steps up past a trailing separator or dot: "/data/Scans/" becomes "/data/Scans" and gives
    // "Scans". The has_parent_path test ends the loop at a root or a lone ".".
    fs::path p = item;
    while (p.has_parent_path() && (p.filename() == "." || p.filename().empty() || p.filename() == "/"))
        p = p.parent_path();
    return p.filename();
}

std::string DropFilesDlg::notifyText(const std::vector<fs::path>& paths, DropHow how) {
    if (paths.empty())
        return std::string();
    std::ostringstream text;
    if (how == DropHow::copy)
        text << "Copy of ";
    size_t counter = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        const fs::path name = itemName(paths[i]);
        text << name;
        // The 4 stands for the two quotes that streaming a path adds and the ", " after it. With
        // five names of 20 characters the counter runs 24, 48, 72, so three names are followed by
        // "... (5 items)". With just three items the loop ends at the last name and no count is
        // added.
        counter += name.string().size() + 4;
        if (i + 1 == paths.size())
            break;
        text << ", ";
        if (counter > NOTIFY_NAMES_LIMIT) {
            text << "... (" << paths.size() << " items)";
            break;
        }
    }
    text << " dropped for upload";
    return text.str();
}

std::string DropFilesDlg::titleFileContent(const fs::path& folder) {
    json::Object doc;
    doc.setAt("title", json::Value(itemName(folder).string()));
    return json::jsonToString(doc, false);
}

bool DropFilesDlg::holdsJsonEntry(const fs::path& folder) {
    // Looks at direct entries only, in any letter case, and a subfolder named like a .json file
    // counts too. An unreadable folder throws, which prepareItem turns into its message.
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        if (lower(Settings::fileNameExt(it->path().filename().string())) == ".json")
            return true;
    }
    return false;
}
