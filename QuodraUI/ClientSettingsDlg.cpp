/*
 * Edits a private copy of the client settings, m_settings, in a modal form laid out by hand in
 * dialog units. loadCfg moves values from a settings object into the controls and updateFromUI
 * moves them back into the copy, so the process-wide object stays as it was until saveAndClose
 * runs in retry mode. The close box and Escape meet in onClose, which compares the copy with the
 * process-wide object to decide whether to ask. The constructor has to create all the controls
 * before loadCfg and the first resize, because both use them.
 */
#include "ClientSettingsDlg.h"

#include <cctype>
#include <cstdint>
#include <limits>

#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/valnum.h>

#include "AppIcon.h"
#include "MsgBox.h"
#include "WxStrings.h"

namespace {

// The advanced part's height in dialog units.
const int ADV_HEIGHT_DU = 190;
// How much lower the controls stand in retry mode, under the notice.
const int RETRY_SHIFT_DU = 20;

// Digits only, 0 to 65535; transfers no data.
wxIntegerValidator<unsigned short> uint16Validator() {
    return wxIntegerValidator<unsigned short>();
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(ClientSettingsDlg, wxDialogExtra)
    EVT_CLOSE(ClientSettingsDlg::onClose)
    EVT_CHAR_HOOK(ClientSettingsDlg::onCharHook)
    EVT_BUTTON(ClientSettingsDlg::ID_ADVANCED, ClientSettingsDlg::onAdvanced)
    EVT_BUTTON(wxID_OK, ClientSettingsDlg::onOk)
    EVT_BUTTON(ClientSettingsDlg::ID_RESET, ClientSettingsDlg::onReset)
wxEND_EVENT_TABLE()
// clang-format on

ClientSettingsDlg::ClientSettingsDlg(wxWindow* parent, std::unique_ptr<Ipc::SvcProxy>* retryProxy)
    : wxDialogExtra(parent, wxID_ANY, "Quodra Client Settings"),
      m_settings(ClientSettings::inst()),
      m_retryProxy(retryProxy) {
    SetIcon(appIcon());

    // Positions and widths are in dialog units; the dialog has no sizers.
    auto at = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
    // The height of -1 leaves each control at its own default height, so only the width is scaled.
    auto width = [this](int w) { return wxSize(ConvertDialogToPixels(wxSize(w, 0)).x, -1); };
    // The shift is added to everything placed directly on the dialog: the host row at y 10 stands
    // at y 30 in retry mode.
    const int dy = retryProxy ? RETRY_SHIFT_DU : 0;

    if (retryProxy) {
        auto* notice = new wxStaticText(this, wxID_ANY, "Client cannot connect to service! ", at(25, 10));
        wxFont font = notice->GetFont();
        font.SetPointSize(font.GetPointSize() + 2);
        font.SetWeight(wxFONTWEIGHT_BOLD);
        notice->SetFont(font);
        // Its default size for the larger font (GTK still measures with the
        // old one here): the whole text.
        notice->SetSize(notice->GetTextExtent(notice->GetLabel()));
        notice->SetForegroundColour(*wxRED);
    }

    new wxStaticText(this, wxID_ANY, "Service Host:", at(10, 10 + dy));
    m_hostCtrl = new wxTextCtrl(this, ID_HOST, wxString(), at(60, 10 + dy), width(97));
    new wxStaticText(this, wxID_ANY, "Service Port:", at(10, 30 + dy));
    m_portCtrl = new wxTextCtrl(this, ID_PORT, wxString(), at(60, 30 + dy), width(31), 0, uint16Validator());
    m_advBtn = new wxButton(this, ID_ADVANCED, wxString(), at(10, 60 + dy), wxDefaultSize, wxBU_EXACTFIT);
    m_traceChk = new wxCheckBox(this, ID_TRACE, "Trace Before Connect", at(10, 90 + dy), wxDefaultSize, wxALIGN_RIGHT);

    auto* box = new wxStaticBox(this, wxID_ANY, "Service connection timeouts (secs)", at(10, 110 + dy),
                                ConvertDialogToPixels(wxSize(150, 125)));
    // The rows are children of the box and their positions count from it, so dy is not added
    // again: the box has already moved.
    auto row = [&](int y, const char* label, int id) {
        new wxStaticText(box, wxID_ANY, label, at(5, y));
        return new wxTextCtrl(box, id, wxString(), at(60, y), width(31), 0, uint16Validator());
    };
    m_connectCtrl = row(15, "Connect:", ID_CONNECT);
    m_pingCtrl = row(35, "Ping:", ID_PING);
    m_defaultCtrl = row(55, "Default:", ID_DEFAULT);
    m_webCtrl = row(75, "Web Request:", ID_WEB);
    m_fileCtrl = row(95, "File Part:", ID_FILE);

    new wxButton(this, ID_RESET, "Reset All", at(10, 250 + dy));
    m_okBtn = new wxButton(this, wxID_OK, retryProxy ? "Try Again" : "Save", at(110, 250 + dy));

    // This has to be known before the first resize below, which subtracts it.
    m_advHeight = ConvertDialogToPixels(wxSize(0, ADV_HEIGHT_DU)).y;
    loadCfg(m_settings);
    // Fit measures the full dialog with the advanced part showing. As m_advHidden is still false,
    // the resize call then acts as a "hide" and gives the compact form. The advanced controls are
    // not hidden one by one; the shorter client area just cuts them off.
    Fit();
    SetClientSize(GetClientSize() + ConvertDialogToPixels(wxSize(5, 5)));
    resizeToShowHideAdvCtrls();
    CentreOnScreen();
}

ClientSettingsDlg::~ClientSettingsDlg() = default;

// ChangeValue, unlike SetValue, sends no text event. m_settings is not touched here, so values
// loaded from another object count only once updateFromUI has read them back.
void ClientSettingsDlg::loadCfg(const ClientSettings& cs) {
    m_hostCtrl->ChangeValue(utf8ToWxS(cs.svcHost));
    m_portCtrl->ChangeValue(utf8ToWxS(cs.svcPort));
    m_traceChk->SetValue(cs.preInitTrace);
    m_connectCtrl->ChangeValue(uInt2wxS(cs.timeouts.connectSecs));
    m_pingCtrl->ChangeValue(uInt2wxS(cs.timeouts.pingSecs));
    m_defaultCtrl->ChangeValue(uInt2wxS(cs.timeouts.defaultSecs));
    m_webCtrl->ChangeValue(uInt2wxS(cs.timeouts.webSecs));
    m_fileCtrl->ChangeValue(uInt2wxS(cs.timeouts.fileSecs));
}

// Runs before every comparison or save, since the controls are not tied to m_settings in any other
// way. The time-outs are replaced as a whole through the constructor, so that its handling of 0
// applies to each of them.
void ClientSettingsDlg::updateFromUI() {
    m_settings.svcPort = wxS2Str(m_portCtrl->GetValue());
    m_settings.svcHost = wxS2Str(m_hostCtrl->GetValue());
    m_settings.preInitTrace = m_traceChk->GetValue();
    m_settings.timeouts = Ipc::Timeouts(wxS2UInt(m_connectCtrl->GetValue()), wxS2UInt(m_pingCtrl->GetValue()),
                                        wxS2UInt(m_defaultCtrl->GetValue()), wxS2UInt(m_webCtrl->GetValue()),
                                        wxS2UInt(m_fileCtrl->GetValue()));
}

// In normal mode only the file is written, and ClientSettings::inst() keeps the values the running
// client uses.
void ClientSettingsDlg::saveAndClose() {
    updateFromUI();
    if (!m_retryProxy) {
        if (!m_settings.save()) {
            showMsgBox("Cannot save changes!\n\nPlease contact customer service for help.", MsgBox::WARNING_BOX);
            EndModal(wxCLOSE);
            return;
        }
        showMsgBox("Client settings saved. Please restart the UI to use the new configuration.", MsgBox::WARNING_BOX);
        EndModal(wxOK);
        return;
    }

    // The shared object is changed before the save is tried, so the new proxy gets the typed
    // values even when the file cannot be written. The proxy has to be in the holder before
    // EndModal lets the caller go on.
    ClientSettings& current = ClientSettings::inst();
    current.svcHost = m_settings.svcHost;
    current.svcPort = m_settings.svcPort;
    current.timeouts = m_settings.timeouts;
    current.preInitTrace = m_settings.preInitTrace;
    if (!current.save())
        showMsgBox("Failed to save the new values!\n\nPlease contact customer service for help.",
                   MsgBox::PLAIN_BOX | wxICON_NONE);  // without it the box would get the information icon
    *m_retryProxy = std::make_unique<Ipc::SvcProxy>(current.svcHost, current.svcPort, current.timeouts);
    EndModal(wxOK);
}

void ClientSettingsDlg::resizeToShowHideAdvCtrls() {
    // The client size, not the outer size: on GTK a client size set before
    // the dialog is first shown is applied when it shows, over any outer
    // size set after it; the change in height is the same.
    wxSize size = GetClientSize();
    wxPoint okPos = m_okBtn->GetPosition();
    // Each call flips the state. The confirming button is created at y 250 and the first call
    // moves it up by 190 to y 60, level with the "Advanced" button; the next call takes it back to
    // 250.
    if (m_advHidden) {
        okPos.y += m_advHeight;
        size.y += m_advHeight;
        m_advBtn->SetLabel("Hide Advanced");
        m_advHidden = false;
    } else {
        okPos.y -= m_advHeight;
        size.y -= m_advHeight;
        m_advBtn->SetLabel("Advanced");
        m_advHidden = true;
    }
    m_okBtn->Move(okPos);
    // The two labels differ in length, so the button is measured again after the change.
    m_advBtn->SetSize(m_advBtn->GetBestSize());
    SetClientSize(size);
}

wxString ClientSettingsDlg::uInt2wxS(unsigned n) {
    return wxString::Format("%u", n);
}

// Parsing stops at the first character that is not a digit: " 12ab" gives 12, while "-5" and ""
// give 0.
unsigned ClientSettingsDlg::wxS2UInt(const wxString& text) {
    const std::string s = wxS2Str(text);
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
        // Checked after every digit, so value is below 2^32 before the next multiplication and the
        // 64-bit sum cannot wrap. "4294967295" is accepted and "4294967296" gives 0.
        if (value > std::numeric_limits<uint32_t>::max())
            return 0;
    }
    return digits ? static_cast<unsigned>(value) : 0;
}

// The comparison uses what the controls hold now, so an edit that was typed and then undone closes
// without a question. An emptied host field differs from "localhost" and does bring the question
// up.
void ClientSettingsDlg::onClose(wxCloseEvent& event) {
    updateFromUI();
    if (m_settings == ClientSettings::inst()) {
        EndModal(wxCLOSE);
        return;
    }
    const int answer = showMsgBox("Apply changes?\n\n ", MsgBox::WARNING_YES_NO_CANCEL);
    if (answer == wxYES)
        saveAndClose();
    else if (answer == wxNO)
        EndModal(wxCLOSE);
    else if (event.CanVeto())
        event.Veto();
}

void ClientSettingsDlg::onCharHook(wxKeyEvent& event) {
    // The framework turns Escape into a click on the confirming button when
    // there is no Cancel button; here it must leave the way the close box does.
    if (IsEscapeKey(event))
        Close();
    else
        event.Skip();
}

void ClientSettingsDlg::onAdvanced(wxCommandEvent&) {
    resizeToShowHideAdvCtrls();
}

void ClientSettingsDlg::onOk(wxCommandEvent&) {
    saveAndClose();
}

void ClientSettingsDlg::onReset(wxCommandEvent&) {
    // Only the controls get the defaults. The file and the shared settings stay as they are until
    // the confirming button, or a Yes on closing, saves them.
    loadCfg(ClientSettings());
}
