#pragma once

// The base of the client's window test cases: on top of GuiTest, every case
// starts and ends with the client's own settings at their defaults and with
// the client showing its boxes and notifications (not the "-noui" mode), so
// that no case inherits what another set.

#include "ClientSettings.h"
#include "GuiTest.h"
#include "QuodraUIApp.h"

namespace qdtest {

class ClientGuiTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        wxGetApp().noUI = false;
        ClientSettings::inst() = ClientSettings();
    }

    void TearDown() override {
        ClientSettings::inst() = ClientSettings();
        wxGetApp().noUI = false;
        GuiTest::TearDown();
    }
};

}  // namespace qdtest
