/*
 * Edits the drop's item list so that its sent entries stay in front, with m_sentCount as the
 * border.
 */
#include "DropTally.h"

#include <algorithm>

namespace fs = boost::filesystem;

void DropTally::leaveOut(const std::function<bool(const fs::path&)>& ignored) {
    m_paths.erase(std::remove_if(m_paths.begin(), m_paths.end(), ignored), m_paths.end());
}

void DropTally::itemSent() {
    if (m_sentCount < m_paths.size())
        ++m_sentCount;
}

void DropTally::failed(const fs::path& path) {
    const auto sentEnd = m_paths.begin() + static_cast<std::ptrdiff_t>(m_sentCount);
    // With a, b, c and two sent, failing a leaves b, c and one sent; failing c instead matches no
    // sent entry.
    const auto it = std::find(m_paths.begin(), sentEnd, path);
    if (it == sentEnd) {
        ++m_doneCount;
        return;
    }
    m_paths.erase(it);
    --m_sentCount;
}

void DropTally::dropUnsent() {
    m_paths.erase(m_paths.begin() + static_cast<std::ptrdiff_t>(m_sentCount), m_paths.end());
}
