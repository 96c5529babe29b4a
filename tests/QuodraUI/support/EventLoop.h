#pragma once

// Event handling as the running client has it: a nested event loop (not a
// yield, which refuses to nest) runs until a condition holds, and the
// message boxes the modal recorder answers can be kept "open" for a while,
// as their own modal loop would be, so that replies, timers and close
// requests are handled while they are.

#include <chrono>
#include <deque>
#include <functional>

#include <wx/evtloop.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

namespace qdtest {

// Runs a nested event loop until `pred` holds or `limit` has passed.
// Returns: the last value of `pred`.  GUI thread only.
template <class Pred>
bool loopUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (pred())
        return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    wxGUIEventLoop loop;
    wxTimer check;
    check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (pred() || std::chrono::steady_clock::now() >= end)
            loop.ScheduleExit();
    });
    check.Start(5);
    loop.Run();
    check.Stop();
    return pred();
}

// Handles events for `span` in a nested event loop.
inline void loopFor(std::chrono::milliseconds span) {
    loopUntil([] { return false; }, span);
}

// Keeps the next modal dialogs "open": registered after the modal recorder,
// it is asked first, runs the action scripted for the dialog (typically a
// loopUntil), and leaves the answer to the recorder.  Dialogs beyond the
// script pass straight on.  A dialog opened by an action is the next one in
// the script, and the recorder lists it before the dialog whose action
// opened it.
class WhileBoxOpen : public wxModalDialogHook {
public:
    WhileBoxOpen() { Register(); }

    WhileBoxOpen(const WhileBoxOpen&) = delete;
    WhileBoxOpen& operator=(const WhileBoxOpen&) = delete;

    // The next dialog runs `action` before it is answered.
    void next(std::function<void()> action) { m_actions.push_back(std::move(action)); }

    // The actions no dialog has run yet.
    size_t unused() const { return m_actions.size(); }

protected:
    int Enter(wxDialog*) override {
        if (!m_actions.empty()) {
            std::function<void()> action = std::move(m_actions.front());
            m_actions.pop_front();
            action();
        }
        return wxID_NONE;
    }

private:
    std::deque<std::function<void()>> m_actions;
};

}  // namespace qdtest
