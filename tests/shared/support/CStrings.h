#pragma once

#include <string>
#include <vector>

namespace qdtest {

// `strings` as the null-ended array of C strings that exec and spawn take.
// The array points into `strings`, which must outlive it.
inline std::vector<char*> nullEnded(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace qdtest
