/*
 * Turns a chosen file into a Settings object or into one sentence saying why not. The steps run in
 * a fixed order: open, check the type, read up to a limit, parse, build. A failed step returns at
 * once through refused, so later steps can rely on the earlier ones.
 */
#include "CfgImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "UniqueFd.h"
#include "zjson.h"

namespace fs = boost::filesystem;

namespace CfgImport {

namespace {

const char UTF8_SIGNATURE[] = "\xEF\xBB\xBF";

Outcome refused(const fs::path& path, const std::string& why) {
    std::ostringstream text;
    text << path << ' ' << why;
    Outcome o;
    o.refusal = text.str();
    return o;
}

std::string cannotRead(int err) {
    return std::string("cannot be read: ") + std::strerror(err) + ".";
}

}  // namespace

Outcome read(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return refused(path, cannotRead(errno));
    struct stat st;
    // Asking the open descriptor, not the path, makes the answer hold for the very file that is
    // read. A folder can be opened read-only without error, so it is told apart only here.
    if (::fstat(fd.get(), &st) != 0)
        return refused(path, cannotRead(errno));
    if (S_ISDIR(st.st_mode))
        return refused(path, "cannot be read: it is a folder, not a file.");
    if (!S_ISREG(st.st_mode))
        return refused(path, "cannot be read: it is not a regular file.");

    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(path, cannotRead(errno));
        if (n == 0)
            break;
        text.append(buf, size_t(n));
        // Tested after each chunk, so at most 1048576 + 8192 bytes are held even if the file grows
        // meanwhile; exactly MAX_BYTES still passes.
        if (text.size() > MAX_BYTES)
            return refused(path,
                           "is not a settings document: it is larger than " + std::to_string(MAX_BYTES) + " bytes.");
    }

    json::Object doc;
    try {
        // A text shorter than three bytes compares unequal, so nothing is skipped.
        const size_t skip = text.compare(0, 3, UTF8_SIGNATURE) == 0 ? 3 : 0;
        std::istringstream in(text.substr(skip));
        in >> doc;
    } catch (const json::Exc& e) {
        return refused(path, "is not a settings document (" + e.textWithoutInput() + ").");
    }

    Outcome o;
    try {
        o.settings = std::make_unique<Settings>(doc);
    } catch (const std::exception& e) {
        return refused(path, std::string("does not hold usable settings (") + e.what() + ").");
    }
    if (!Settings::usable(o.settings.get()))
        return refused(path, "does not hold usable settings: its node id is not valid.");
    return o;
}

}  // namespace CfgImport
