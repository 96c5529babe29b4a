#include "ModalRecorder.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

namespace qdtest {

ModalRecorder& ModalRecorder::inst() {
    static ModalRecorder recorder;
    return recorder;
}

void ModalRecorder::answerNext(int answer) {
    m_answers.push_back(answer);
}

void ModalRecorder::letThrough(wxDialog* dlg) {
    m_real.insert(dlg);
}

void ModalRecorder::expectAllUsed() {
    for (int answer : m_answers)
        ADD_FAILURE() << "a scripted answer (" << answer << ") was not used by any dialog";
    m_answers.clear();
}

void ModalRecorder::reset() {
    m_boxes.clear();
    m_answers.clear();
    m_real.clear();
}

int ModalRecorder::Enter(wxDialog* dlg) {
    if (m_real.count(dlg))
        return wxID_NONE;
    ShownBox box;
    box.kind = wxString(dlg->GetClassInfo()->GetClassName()).utf8_string();
    box.title = dlg->GetTitle().utf8_string();
    box.parent = dlg->GetParent();
    int fallback = wxID_CANCEL;
    if (auto* msg = dynamic_cast<wxMessageDialogBase*>(dlg)) {
        box.title = msg->GetCaption().utf8_string();
        box.text = msg->GetMessage().utf8_string();
        box.style = msg->GetMessageDialogStyle();
        if (!(box.style & (wxYES_NO | wxCANCEL)))
            fallback = wxID_OK;
    }
    m_boxes.push_back(box);
    if (m_answers.empty()) {
        ADD_FAILURE() << "unexpected modal " << box.kind << " \"" << box.title << "\": \"" << box.text << "\"";
        return fallback;
    }
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

}  // namespace qdtest
