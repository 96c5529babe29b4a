#pragma once

// The items of one drop and the count that tells when the drop is over.
//
// paths() lists the dropped items in the order given; items leave it when
// they are ignored, refused or fail, so that at the end it lists exactly the
// items the service accepted.  doneCount() counts the items the service has
// confirmed (or whose failure could no longer be found in paths()); it is
// NOT_SENDING until sending starts.
//
// Items are sent in their order and sending stops at the first item that
// cannot be sent, so the items sent so far are always the first sent()
// entries of paths(): a failure only ever removes one of them, and the
// unsent rest can be told apart at any time, whatever replies were handled
// in between (a message box lets the GUI thread handle replies while it is
// open).
//
// A plain value without a lock: the drop dialog's reply processor uses it on
// the GUI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/filesystem/path.hpp>

class DropTally {
public:
    // doneCount before sending starts: all bits set.
    static constexpr uint32_t NOT_SENDING = UINT32_MAX;

    // Returns: the items left, in the order given.
    const std::vector<boost::filesystem::path>& paths() const { return m_paths; }

    // Returns: the items answered so far; NOT_SENDING before sending starts.
    uint32_t doneCount() const { return m_doneCount; }

    // Before sending: `item` joins the end of paths().
    void add(const boost::filesystem::path& item) { m_paths.push_back(item); }

    // Before sending: every entry for which `ignored` holds leaves paths();
    // the others keep their order.
    void leaveOut(const std::function<bool(const boost::filesystem::path&)>& ignored);

    // Sending begins: doneCount becomes 0.
    void startSending() {
        m_doneCount = 0;
        m_sentCount = 0;
    }

    // Returns: whether startSending() has run.
    bool sending() const { return m_doneCount != NOT_SENDING; }

    // The next unsent entry of paths() has been handed to the proxy.
    void itemSent();

    // The service confirmed one item.
    void confirmed() { ++m_doneCount; }

    // One sent item failed: the first sent entry equal to `path` leaves
    // paths(); when there is none, doneCount grows instead, so that either
    // way the item no longer holds up the end of the drop.
    void failed(const boost::filesystem::path& path);

    // The next unsent entry could not be sent: it and every entry after it
    // leave paths() (they will never be sent).  They are told by what has
    // been sent up to now, never by an index taken before replies were
    // handled.
    void dropUnsent();

    // Returns: whether every entry left in paths() has been answered (false
    // before sending starts).
    bool complete() const { return sending() && m_doneCount >= m_paths.size(); }

    // Returns: how many entries at the front of paths() have been sent.
    size_t sent() const { return m_sentCount; }

    // Returns: whether an item handed to the proxy still awaits its answer
    // (false before sending starts).
    bool inFlight() const { return sending() && m_doneCount < m_sentCount; }

private:
    std::vector<boost::filesystem::path> m_paths;
    uint32_t m_doneCount = NOT_SENDING;
    size_t m_sentCount = 0;
};
