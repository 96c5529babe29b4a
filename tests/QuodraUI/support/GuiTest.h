#pragma once

// The base of GUI test cases: every case starts with a clean modal
// recorder, fails for a scripted answer no dialog used, and leaves no
// top-level window behind.

#include <gtest/gtest.h>
#include <wx/toplevel.h>

#include "GuiPump.h"
#include "ModalRecorder.h"

namespace qdtest {

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override { ModalRecorder::inst().reset(); }

    void TearDown() override {
        ModalRecorder::inst().expectAllUsed();
        for (wxWindow* w : wxTopLevelWindows)
            w->Destroy();
        pumpUntil([] { return wxTopLevelWindows.empty(); }, std::chrono::seconds(5));
        ModalRecorder::inst().reset();
    }

    ModalRecorder& recorder() { return ModalRecorder::inst(); }
};

}  // namespace qdtest
