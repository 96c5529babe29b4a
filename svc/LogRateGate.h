#pragma once

// Lets at most one log line a second through for each key (an account, a
// peer) and counts the lines it holds back, so that a peer repeating a
// refused request cannot fill the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class LogRateGate {
public:
    typedef std::chrono::steady_clock Clock;

    // Takes: the least time between two lines of one key; how many keys are
    // told apart.  Beyond that many keys, those whose last line lies an
    // interval back and that hold nothing back are forgotten; when that is
    // not enough, every further key shares one count, so the gate's memory
    // stays bounded whoever connects.
    explicit LogRateGate(Clock::duration interval = std::chrono::seconds(1), size_t maxKeys = 1024);

    // Takes: the key of a line about to be written; the time now (the
    // caller's clock, never going back).
    // Returns: how many lines of that key were held back since its last
    // line, when this one may be written; nothing when it is held back (and
    // counted).  Not thread-safe: the caller locks.  Never throws but for
    // memory.
    std::optional<uint64_t> admit(const std::string& key, Clock::time_point now);

    // Lines held back for one key.
    struct HeldBack {
        std::string key;
        uint64_t count;
    };

    // Takes: the time now (as for admit).
    // Returns: each key that holds lines back and whose last line lies an
    // interval or more back, with its count, in no particular order; the
    // caller writes one line with each count.  That line counts as the
    // key's last: its count restarts and its next line waits an interval.
    // So a burst that stops leaves its count in the log an interval after
    // its last written line, when the caller asks about once an interval.
    // Not thread-safe: the caller locks.  Never throws but for memory.
    std::vector<HeldBack> takeHeldBack(Clock::time_point now);

    // Returns: whether any key holds lines back that no line has counted
    // yet, so that whoever writes the counts knows to look again.  Not
    // thread-safe: the caller locks.  Never throws.
    bool holdsBack() const;

    // The key of the lines of every key that found the gate full.
    static const std::string OTHERS_KEY;

    // Returns: `key` as a line names it: "other peers" for OTHERS_KEY.
    static std::string keyText(const std::string& key);

    // Returns: the end of a line let through after `heldBack` were held
    // back: " (<n> more refused since the last such line)", or nothing for
    // 0.
    static std::string moreNote(uint64_t heldBack);

private:
    struct Entry {
        Clock::time_point last;
        uint64_t heldBack = 0;
    };

    // Makes room for one more key; false when none could be made.
    bool makeRoom(Clock::time_point now);

    Clock::duration m_interval;
    size_t m_maxKeys;
    std::unordered_map<std::string, Entry> m_entries;
};
