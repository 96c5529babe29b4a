// What an attempt sends of an item: the files a listing finds, checked again
// once they were sent (or zipped) so that nothing changed meanwhile goes
// out as confirmed, and the names the protocol can carry.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Hex.h"
#include "Log.h"
#include "Uploader.h"

namespace fs = boost::filesystem;

namespace {

// The length of the well-formed UTF-8 sequence at `i` of `s`, 0 when the
// bytes there are none (the ranges of the Unicode standard, table 3-7).
size_t utf8SeqLen(const std::string& s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = at(i);
    if (b < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        if (b == 0xe0)
            lo = 0xa0;  // no overlong form
        if (b == 0xed)
            hi = 0x9f;  // no surrogate
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        if (b == 0xf0)
            lo = 0x90;  // no overlong form
        if (b == 0xf4)
            hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size() || at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < len; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf)
            return 0;
    }
    return len;
}

}  // namespace

bool Uploader::isUtf8(const std::string& name) {
    for (size_t i = 0; i < name.size();) {
        const size_t len = utf8SeqLen(name, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string Uploader::escapedName(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t len = utf8SeqLen(name, i);
        if (len == 0) {
            out += "\\x" + hex::encode(&name[i], 1);
            ++i;
        } else {
            out.append(name, i, len);
            i += len;
        }
    }
    return out;
}

Uploader::Listing Uploader::listingOf(const fs::path& item, const ItemFacts& facts, const Settings& s) {
    using Type = FileFacts::Type;
    Listing out;
    if (facts.self.type == Type::regular) {
        out.files.push_back({item, facts.self, false});
        return out;
    }
    for (const FileFacts& f : facts.entries) {
        const fs::path p = item / f.name;
        // Links, devices and fifos were put there by someone else: the
        // service reads nothing through them.  An empty file cannot be
        // sent, and would fail every attempt.
        if (f.type == Type::missing)
            out.leftOut.emplace_back(p, Listing::LeftOut::gone);
        else if (f.type != Type::regular)
            out.leftOut.emplace_back(p, Listing::LeftOut::notRegular);
        else if (f.size == 0)
            out.leftOut.emplace_back(p, Listing::LeftOut::empty);
        else
            out.files.push_back({p, f, s.isIgnoredExtension(p)});
    }
    return out;
}

std::string Uploader::changeOf(const std::vector<ListedFile>& now, const std::vector<ListedFile>* before) {
    for (const ListedFile& f : now) {
        if (f.facts.writer == FileFacts::Writer::writing)
            return "\"" + escapedName(f.path.string()) + "\" is open for writing";
    }
    if (!before)
        return std::string();
    for (const ListedFile& f : now) {
        auto was = std::find_if(before->begin(), before->end(), [&](const ListedFile& b) { return b.path == f.path; });
        if (was == before->end())
            return "\"" + escapedName(f.path.string()) + "\" is new";
        if (!was->facts.sameAs(f.facts))
            return "\"" + escapedName(f.path.string()) + "\" changed";
    }
    for (const ListedFile& b : *before) {
        auto is = std::find_if(now.begin(), now.end(), [&](const ListedFile& f) { return f.path == b.path; });
        if (is == now.end())
            return "\"" + escapedName(b.path.string()) + "\" is gone";
    }
    return std::string();
}

void Uploader::listSent(const fs::path& item, const ItemFacts* facts) {
    Listing listing = listingOf(item, facts ? *facts : ItemFacts::of(item), *settings());
    for (const auto& left : listing.leftOut) {
        switch (left.second) {
        case Listing::LeftOut::notRegular:
            LOG_WARN("Item in folder is not a regular file! Leaving " << shownPath(left.first)
                                                                        << " in place, not uploaded in session "
                                                                        << sessionId);
            break;
        case Listing::LeftOut::empty:
            LOG_WARN("Item in folder is empty! Leaving " << shownPath(left.first)
                                                         << " in place, not uploaded in session " << sessionId);
            break;
        case Listing::LeftOut::gone:
            // Sending the rest would deliver part of the document.
            failStillWritten("\"" + escapedName(left.first.string()) + "\" is gone");
        }
    }
    m_listed = std::move(listing.files);
    const std::string busy = changeOf(m_listed, nullptr);
    if (!busy.empty())
        failStillWritten(busy);
}

void Uploader::chkUnchanged(const fs::path& item) {
    const Listing now = listingOf(item, ItemFacts::of(item), *settings());
    const std::string change = changeOf(now.files, &m_listed);
    if (!change.empty())
        failStillWritten(change + " since it was listed");
}

void Uploader::failStillWritten(const std::string& why) {
    m_stillWritten = true;
    throw std::runtime_error("The item is still being written: " + why + ". It is sent once it is complete");
}

fs::path Uploader::shownPath(const fs::path& p) { return fs::path(escapedName(p.string())); }

fs::path Uploader::firstNonUtf8Name(const fs::path& item, const ItemFacts& facts) {
    if (!isUtf8(item.filename().string()))
        return item;
    for (const FileFacts& f : facts.entries) {
        if (!isUtf8(f.name))
            return item / f.name;
    }
    return fs::path();
}
