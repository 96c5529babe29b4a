/*
 * Keeps, for each key, the time of its last written line and a count of the lines refused since.
 * admit either lets a line through and hands over the count, or adds to it; takeHeldBack collects
 * the counts whose interval has passed. Both restart the count, so no held-back line is reported
 * twice.
 */
#include "LogRateGate.h"

// No account or address is written like this.
const std::string LogRateGate::OTHERS_KEY = "\x01others";

LogRateGate::LogRateGate(Clock::duration interval, size_t maxKeys) : m_interval(interval), m_maxKeys(maxKeys) {}

std::optional<uint64_t> LogRateGate::admit(const std::string& key, Clock::time_point now) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        // A new key that finds no room is counted under OTHERS_KEY, which may itself be added to a
        // full map, so there are at most m_maxKeys + 1 entries.
        const std::string& slot = makeRoom(now) ? key : OTHERS_KEY;
        it = m_entries.find(slot);
        if (it == m_entries.end()) {
            m_entries.emplace(slot, Entry{now, 0});
            return uint64_t(0);
        }
    }
    Entry& e = it->second;
    // The time of the last line stays put while lines are held back, so a steady stream still gets
    // one through per interval. With one second, lines at 0, 0.3, 0.6 and 1.2 s give 0, nothing,
    // nothing and 2.
    if (now - e.last < m_interval) {
        ++e.heldBack;
        return std::nullopt;
    }
    const uint64_t heldBack = e.heldBack;
    e.last = now;
    e.heldBack = 0;
    return heldBack;
}

bool LogRateGate::makeRoom(Clock::time_point now) {
    if (m_entries.size() < m_maxKeys)
        return true;
    // Forgetting a quiet key that holds nothing back loses nothing: its next
    // line goes through as it would have.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->first != OTHERS_KEY && it->second.heldBack == 0 && now - it->second.last >= m_interval)
            it = m_entries.erase(it);
        else
            ++it;
    }
    return m_entries.size() < m_maxKeys;
}

std::vector<LogRateGate::HeldBack> LogRateGate::takeHeldBack(Clock::time_point now) {
    std::vector<HeldBack> due;
    for (auto& [key, e] : m_entries) {
        if (e.heldBack == 0 || now - e.last < m_interval)
            continue;
        due.push_back({key, e.heldBack});
        e.heldBack = 0;
        e.last = now;
    }
    return due;
}

bool LogRateGate::holdsBack() const {
    for (const auto& entry : m_entries)
        if (entry.second.heldBack != 0)
            return true;
    return false;
}

std::string LogRateGate::moreNote(uint64_t heldBack) {
    if (heldBack == 0)
        return std::string();
    return " (" + std::to_string(heldBack) + " more refused since the last such line)";
}

std::string LogRateGate::keyText(const std::string& key) {
    return key == OTHERS_KEY ? "other peers" : key;
}
