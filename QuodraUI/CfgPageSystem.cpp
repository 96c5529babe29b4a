/*
 * Shows and reads back the folders, extension lists, upload options and server sites. Beside
 * filling the controls, show keeps both extension lists and the exact text each field got for
 * them; read passes these on with the current text, so that an untouched field can give back its
 * original list. The folder methods serve read as well as outside callers, so both get the same
 * path.
 */
#include "CfgPageSystem.h"

#include <cstdlib>

#include <wx/checkbox.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valnum.h>

#include "CfgFolderRules.h"
#include "ConfigDlg.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;

namespace {

// Turns the text of the file count field into a number for read. Base 10 is given explicitly, so
// "010" reads as 10 and not as octal 8.
uint32_t fileCount(const wxString& text) {
    // The field admits digits only; an empty field gives 0.  Digits are
    // the same bytes in every locale's encoding, so the locale's narrow form
    // reads the number the user sees.
    const std::string narrow(text.mb_str());
    // Where unsigned long has 64 bits, the mask cuts the result down to the 32 bits that are
    // returned.
    return static_cast<uint32_t>(std::strtoul(narrow.c_str(), nullptr, 10) & 0xFFFFFFFFul);
}

}  // namespace

CfgPageSystem::CfgPageSystem(wxNotebook* notebook) : CfgPage(notebook) {
    wxSizer* top = GetSizer();

    wxStaticBoxSizer* files = group(this, wxVERTICAL, "Files And Folders");
    wxWindow* box = files->GetStaticBox();
    // The user cannot edit this field, yet read takes the folder from its text, so the text must
    // stay a plain path.
    m_incoming = new wxTextCtrl(box, ConfigDlg::ID_INCOMING, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    addRow(files, box, "Incoming Folder", m_incoming);
    m_ignoredExts = new wxTextCtrl(box, ConfigDlg::ID_EXTS);
    m_ignoredExts->SetToolTip(
        "Semicolon separated list of extensions (extension is the partof file name after the last dot). Files and "
        "folders with such extensions are not uploaded.");
    addRow(files, box, "Ignored Files And Folders Extensions", m_ignoredExts);
    m_srvExts = new wxTextCtrl(box, ConfigDlg::ID_EXTS, "<unknown>", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    m_srvExts->SetToolTip(
        "List of server accepted file extensions. Uploading unsupported file type will result in error.");
    addRow(files, box, "Accepted File Extensions", m_srvExts);
    m_outgoing = new wxTextCtrl(box, ConfigDlg::ID_OUTGOING, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    addRow(files, box, "Outgoing Folder", m_outgoing);

    // Nested in the "Files And Folders" group: the new box is a child of that group's box, and the
    // controls of this row are children of the new one.
    wxStaticBoxSizer* zip = new wxStaticBoxSizer(wxHORIZONTAL, box, "Folder Uploads");
    wxWindow* zbox = zip->GetStaticBox();
    zip->Add(new wxStaticText(zbox, wxID_ANY, "Compress uploads with"), wxSizerFlags().CentreVertical());
    // The control keeps a clone of the validator, so this local may go out of scope. No variable
    // is bound to it: it filters what is typed, while show and read carry the value themselves.
    wxIntegerValidator<uint32_t> digits;
    m_minFilesToZip = new wxTextCtrl(zbox, ConfigDlg::ID_MIN_FILES_TO_ZIP, "", wxDefaultPosition,
                                     zbox->ConvertDialogToPixels(wxSize(23, -1)), 0, digits);
    zip->Add(m_minFilesToZip, wxSizerFlags().CentreVertical().Border(wxLEFT | wxRIGHT, 5));
    zip->Add(new wxStaticText(zbox, wxID_ANY, "or more files"), wxSizerFlags().CentreVertical());
    m_useDirName = new wxCheckBox(zbox, ConfigDlg::ID_USE_DIR_NAME, "Use folder title");
    zip->Add(m_useDirName, wxSizerFlags().CentreVertical().Border(wxLEFT, 10));
    files->Add(zip, rowFlags());
    top->Add(files, rowFlags());

    wxStaticBoxSizer* server = group(this, wxVERTICAL, "Server");
    box = server->GetStaticBox();
    m_srvUrl = new wxTextCtrl(box, ConfigDlg::ID_SRV_URL);
    addRow(server, box, "Primary Site", m_srvUrl, 66);
    m_srvUrl2 = new wxTextCtrl(box, ConfigDlg::ID_SRV_URL2);
    addRow(server, box, "Secondary Site", m_srvUrl2, 66);
    top->Add(server, rowFlags());
}

void CfgPageSystem::show(const Settings& s) {
    m_ignoredShown = s.ignoredExts;
    m_srvExtsShown = s.srvFileExts;
    m_incoming->SetValue(utf8ToWxS(s.receiveFolder.string()));
    m_ignoredExts->SetValue(CfgRules::cfgFileExts2DelimString(s.ignoredExts));
    // Read back from the control, not taken from the conversion, so that read later compares two
    // texts that both came out of the field. An entry the text cannot express survives as long as
    // the two are equal.
    m_ignoredShownText = m_ignoredExts->GetValue();
    m_srvExts->SetValue(CfgRules::cfgFileExts2DelimString(s.srvFileExts));
    m_srvExtsShownText = m_srvExts->GetValue();
    m_outgoing->SetValue(utf8ToWxS(s.spoolFolder.string()));
    // Plain digits without grouping, which fileCount can parse again: 1500 is shown as "1500" and
    // read as 1500. A separator would end the parse early, "1,500" giving 1.
    m_minFilesToZip->SetValue(wxString::Format("%u", static_cast<unsigned>(s.minFilesToZip)));
    m_useDirName->SetValue(s.useDirName);
    m_srvUrl->SetValue(utf8ToWxS(s.inetCfg.srvURL));
    m_srvUrl2->SetValue(utf8ToWxS(s.inetCfg.srvURL2));
}

CfgPageSystem::Values CfgPageSystem::read() const {
    Values v;
    // The conversion of either list can throw. The values are gathered in a local, so the controls
    // and the kept lists are unchanged then.
    v.ignoredExts = CfgRules::cfgFileExtsFromField(m_ignoredExts->GetValue(), m_ignoredShownText, m_ignoredShown);
    v.srvFileExts = CfgRules::cfgFileExtsFromField(m_srvExts->GetValue(), m_srvExtsShownText, m_srvExtsShown);
    v.receiveFolder = incomingFolder();
    v.spoolFolder = outgoingFolder();
    v.srvURL = wxS2Str(m_srvUrl->GetValue());
    v.srvURL2 = wxS2Str(m_srvUrl2->GetValue());
    v.minFilesToZip = fileCount(m_minFilesToZip->GetValue());
    v.useDirName = m_useDirName->GetValue();
    return v;
}

// The default receive folder goes along with the text; outgoingFolder passes the default spool
// folder, so the two must not be swapped.
fs::path CfgPageSystem::incomingFolder() const {
    return folderAsSent(m_incoming->GetValue(), defaults().receiveFolder);
}

fs::path CfgPageSystem::outgoingFolder() const {
    return folderAsSent(m_outgoing->GetValue(), defaults().spoolFolder);
}

// Gives the text as the control holds it, where read converts the same field to a std::string.
wxString CfgPageSystem::primarySiteText() const {
    return m_srvUrl->GetValue();
}

wxString CfgPageSystem::secondarySiteText() const {
    return m_srvUrl2->GetValue();
}
