#pragma once

#include <stdexcept>
#include <string>

namespace Compress {

// Failure of a ZIP archive operation; what() is the whole text.
class ZipExc : public std::runtime_error {
public:
    explicit ZipExc(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace Compress
