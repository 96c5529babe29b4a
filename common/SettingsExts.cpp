/*
 * Judges files by extension: whether a path is accepted, ignored or may be zipped. Each configured
 * list has two forms, the JSON array and a lookup set that the first test fills from it, so code
 * that replaces the array must also empty or replace the set. List entries and file names both
 * pass through fixExtForSet() before they are compared.
 */
#include "Settings.h"

#include <locale>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace {

// The held array of `exts` deep-copied into a handle of its own; an absent
// array stays absent.
json::Array deepCopyOf(json::Array const& arr) {
    json::Array out;
    static_cast<json::Value&>(out) = arr.deepCopy();
    return out;
}

// Builds the lookup set of `exts` when it is still empty.
void buildSetIfEmpty(Settings::CfgFileExts const& exts) {
    if (exts.extSet.empty())
        exts.extSet = Settings::cfgExtsToSet(exts);
}

std::string normalExtOf(fs::path const& p) {
    return Settings::fixExtForSet(Settings::fileNameExt(p.filename().string()));
}

}  // namespace

// Written as fixExtForSet() gives them, lower case without the dot, since lookups use that form.
const std::unordered_set<std::string> Settings::INDIR_BAD_EXTS{"zip", "qdj"};

Settings::CfgFileExts::CfgFileExts(CfgFileExts const& other)
    : jExts(deepCopyOf(other.jExts)), extSet(other.extSet) {}

Settings::CfgFileExts& Settings::CfgFileExts::operator=(CfgFileExts const& other) {
    if (this != &other) {
        jExts = deepCopyOf(other.jExts);
        extSet = other.extSet;
    }
    return *this;
}

// The set is not taken along but rebuilt from the array at the next test; the source's set is
// emptied so that it cannot answer for an array that has moved away.
Settings::CfgFileExts::CfgFileExts(CfgFileExts&& other) noexcept : jExts(std::move(other.jExts)) {
    other.extSet.clear();
}

Settings::CfgFileExts& Settings::CfgFileExts::operator=(CfgFileExts&& other) noexcept {
    if (this != &other) {
        jExts = std::move(other.jExts);
        extSet.clear();
        other.extSet.clear();
    }
    return *this;
}

Settings::CfgFileExts& Settings::CfgFileExts::operator=(json::Array const& arr) {
    // Copied and checked before jExts changes, so a value that is not an array leaves the old list
    // whole.
    json::Array copy = deepCopyOf(arr);
    if (!copy.isArray())
        copy.onCastErr("array");
    jExts = std::move(copy);
    extSet.clear();
    return *this;
}

std::string Settings::fixExtForSet(std::string ext) {
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    std::locale loc;
    auto const& ctype = std::use_facet<std::ctype<char>>(loc);
    ctype.tolower(&ext[0], &ext[0] + ext.size());
    return ext;
}

// "ZIP" and ".zip" become one entry; an absent array gives an empty set.
std::unordered_set<std::string> Settings::cfgExtsToSet(CfgFileExts const& exts) {
    std::unordered_set<std::string> out;
    size_t n = exts.jExts.isArray() ? exts.jExts.size() : 0;
    for (size_t i = 0; i < n; ++i) {
        json::Value v = exts.jExts.at(i);
        if (!v.isString())
            v.onCastErr("string");
        out.insert(fixExtForSet(v.asStringSafe()));
    }
    return out;
}

std::string Settings::fileNameExt(std::string const& fileName) {
    if (fileName == "." || fileName == "..")
        return std::string();
    size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

bool Settings::isIgnoredExtension(fs::path const& p) const {
    buildSetIfEmpty(ignoredExts);
    return ignoredExts.extSet.count(normalExtOf(p)) != 0;
}

// True means not acceptable. With "pdf" accepted and "tmp" ignored, "a.doc" is bad and "a.tmp" is
// not; an empty accepted list lets any extension past the first test. Inside a directory, what
// passes that test must also be neither zip, qdj nor a subdirectory.
bool Settings::isBadFileExt(fs::path const& p, bool inDir) const {
    buildSetIfEmpty(srvFileExts);
    std::string ext = normalExtOf(p);
    if (!srvFileExts.extSet.empty() && srvFileExts.extSet.count(ext) == 0)
        return !isIgnoredExtension(p);
    if (!inDir)
        return false;
    if (INDIR_BAD_EXTS.count(ext) != 0)
        return true;
    return fs::is_directory(p);
}

// Gives the first offending path, or an empty path when there is none. A directory is judged by
// its direct entries, not by its own name.
fs::path Settings::checkPathForAcceptedExts(fs::path const& p) const {
    if (fs::is_directory(p)) {
        for (fs::directory_iterator it(p), end; it != end; ++it) {
            if (isBadFileExt(it->path(), true))
                return it->path();
        }
        return fs::path();
    }
    return isBadFileExt(p, false) ? p : fs::path();
}

bool Settings::canZip(fs::path const& p) const {
    if (fs::is_directory(p))
        return true;
    return INDIR_BAD_EXTS.count(normalExtOf(p)) == 0;
}
