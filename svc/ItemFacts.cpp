/*
 * Gathers the facts of a spool item and compares two such looks. The item is looked at by name
 * first; a folder is then opened, its own facts are taken again from the descriptor, and its
 * entries are looked at through that same descriptor, so that both belong to one folder. When
 * opening or listing fails, the facts gathered so far are returned with listed still false.
 */
#include "ItemFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "UniqueFd.h"

namespace fs = boost::filesystem;

ItemFacts ItemFacts::of(const fs::path& p, const fs::path* zip) {
    ItemFacts item;
    if (zip) {
        struct stat st;
        // An archive whose name cannot fit a folder entry is never there.
        item.zipTaken = ::lstat(zip->c_str(), &st) == 0 || (errno != ENOENT && errno != ENAMETOOLONG);
    }
    item.self = FileFacts::of(p);
    if (item.self.type != FileFacts::Type::folder)
        return item;
    UniqueFd dirFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.valid())
        return item;
    // The folder as opened, in case its name was given to another since.
    struct stat st;
    if (::fstat(dirFd.get(), &st) != 0)
        return item;
    item.self.take(st);
    // closedir also closes the descriptor its stream was given, so the stream gets a duplicate and
    // dirFd stays open for the looks at the entries.
    const int listFd = ::dup(dirFd.get());
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return item;
    }
    // readdir returns null both at the end and on failure; only errno, zero before each call,
    // tells the two apart after the loop.
    errno = 0;
    while (const struct dirent* de = ::readdir(dir)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
            continue;
        item.entries.push_back(FileFacts::at(dirFd.get(), de->d_name, de->d_name));
        errno = 0;
    }
    item.listed = errno == 0;
    ::closedir(dir);
    // readdir gives no fixed order, and sameAs compares entries by position.
    std::sort(item.entries.begin(), item.entries.end(),
              [](const FileFacts& a, const FileFacts& b) { return a.name < b.name; });
    return item;
}

bool ItemFacts::sameAs(const ItemFacts& o) const {
    if (!self.sameAs(o.self) || listed != o.listed || entries.size() != o.entries.size())
        return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].sameAs(o.entries[i]))
            return false;
    }
    return true;
}

bool ItemFacts::anyWriter(FileFacts::Writer w) const {
    auto has = [w](const FileFacts& f) { return f.type == FileFacts::Type::regular && f.writer == w; };
    return has(self) || std::any_of(entries.begin(), entries.end(), has);
}
