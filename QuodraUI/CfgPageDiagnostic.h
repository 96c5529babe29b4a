#pragma once

// The "Diagnostic" page of the service configuration dialog: the client's
// log folder with its "View..." button, "Enable Tracing", the backup
// retention and folder with their buttons, and "Test Configuration".  Its
// part of the settings is tracing and the backup.  See CfgPage.h.

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "CfgPage.h"

class wxCheckBox;
class wxChoice;
class wxTextCtrl;

class CfgPageDiagnostic : public CfgPage {
public:
    // The page's part of the settings.
    struct Values {
        bool enableLogging = false;
        uint32_t backupExpireSecs = 0;
        boost::filesystem::path backupFolder;
    };

    // Builds the controls; the log folder is filled once, here.
    explicit CfgPageDiagnostic(wxNotebook* notebook);

    // Shows tracing, the backup folder and the retention of `s`; a
    // retention the table lacks is offered as a choice of its own
    // (CfgRules::backupExpireChoices), so that an untouched choice keeps it.
    void show(const Settings& s);

    // Takes: the retention to give while the choice has no selection (no
    // settings shown yet).  Returns: the values the controls hold, the
    // folder as folderAsSent reads it.  Never throws.
    Values read(uint32_t expireWithoutChoice) const;

    // The backup folder field: its text, the folder it names (folderAsSent),
    // and a new text, which like a typed one raises its text event.
    wxString backupFolderText() const;
    boost::filesystem::path backupFolder() const;
    void setBackupFolderText(const wxString& text);

private:
    wxCheckBox* m_trace = nullptr;
    wxChoice* m_backupExpire = nullptr;
    wxTextCtrl* m_backupFolder = nullptr;
    // The retention choices' values, in the choice's order.
    std::vector<uint32_t> m_backupExpireVals;
};
