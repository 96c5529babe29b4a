#pragma once

// The "System" page of the service configuration dialog: the incoming and
// outgoing folders (read-only), the ignored and the accepted extensions,
// the folder upload choices and the two server sites.  Its part of the
// settings is those values.  See CfgPage.h.

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "CfgPage.h"

class wxCheckBox;
class wxTextCtrl;

class CfgPageSystem : public CfgPage {
public:
    // The page's part of the settings.
    struct Values {
        Settings::CfgFileExts ignoredExts;
        Settings::CfgFileExts srvFileExts;
        boost::filesystem::path receiveFolder;
        boost::filesystem::path spoolFolder;
        std::string srvURL;
        std::string srvURL2;
        uint32_t minFilesToZip = 0;
        bool useDirName = false;
    };

    // Builds the controls; the accepted extensions read "<unknown>".
    explicit CfgPageSystem(wxNotebook* notebook);

    // Shows the values of `s`, and keeps the two lists with the text each
    // field showed for them.
    void show(const Settings& s);

    // Returns: the values the controls hold: a list field still holding
    // what it showed gives the list as shown, entries its text form cannot
    // hold included (CfgRules::cfgFileExtsFromField; the default lists
    // before any settings were shown); folders by folderAsSent; the file
    // count as the digits read, an empty field 0.
    // Throws: json::Exc when a list cannot be built.
    Values read() const;

    // The folders the two folder fields name (folderAsSent).
    boost::filesystem::path incomingFolder() const;
    boost::filesystem::path outgoingFolder() const;
    // The two site fields' texts.
    wxString primarySiteText() const;
    wxString secondarySiteText() const;

private:
    wxTextCtrl* m_incoming = nullptr;
    wxTextCtrl* m_ignoredExts = nullptr;
    wxTextCtrl* m_srvExts = nullptr;
    wxTextCtrl* m_outgoing = nullptr;
    wxTextCtrl* m_minFilesToZip = nullptr;
    wxCheckBox* m_useDirName = nullptr;
    wxTextCtrl* m_srvUrl = nullptr;
    wxTextCtrl* m_srvUrl2 = nullptr;
    // The lists last shown, and the text each field showed for them.
    Settings::CfgFileExts m_ignoredShown = defaults().ignoredExts;
    Settings::CfgFileExts m_srvExtsShown = defaults().srvFileExts;
    wxString m_ignoredShownText;
    wxString m_srvExtsShownText;
};
