#include "DropFilesDlg.h"

#include "Log.h"
#include "MainFrame.h"

DropFilesDlg::DropFilesDlg(MainFrame* mainFrame, const wxArrayString& paths, DropHow how)
    : wxDialogExtra(mainFrame, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                    wxBORDER_NONE | wxSTAY_ON_TOP | wxCLIP_CHILDREN),
      dropHow(how) {
    LOG_ERR("Dropping files is not available in this version; " << paths.size() << " item(s) not sent");
    Destroy();
}

DropFilesDlg::~DropFilesDlg() = default;
