#include "DropTally.h"

#include <algorithm>

namespace fs = boost::filesystem;

void DropTally::itemSent() {
    if (sentCount < paths.size())
        ++sentCount;
}

void DropTally::failed(const fs::path& path) {
    const auto sentEnd = paths.begin() + static_cast<std::ptrdiff_t>(sentCount);
    const auto it = std::find(paths.begin(), sentEnd, path);
    if (it == sentEnd) {
        ++doneCount;
        return;
    }
    paths.erase(it);
    --sentCount;
}

void DropTally::dropUnsent() {
    paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(sentCount), paths.end());
}
