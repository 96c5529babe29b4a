// What an attempt sends of an item: the files a listing finds, checked again
// once they were sent (or zipped) so that nothing changed meanwhile goes
// out as confirmed, and the names the protocol can carry.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "FolderAt.h"
#include "KillPoint.h"
#include "Log.h"
#include "Uploader.h"
#include "Utf8.h"

namespace fs = boost::filesystem;

// Decides which files of an item are sent and detects when the item changes under the attempt.
// Facts about the item become a listing of files to send and entries left out; listSent keeps the
// files in m_listed, which openListed and chkUnchanged later hold the disk against. So listSent
// must run before chkUnchanged, and again whenever the attempt turns to another path, such as the
// finished zip. A file that is missing, changed or open for writing ends in failStillWritten,
// which throws.
Uploader::Listing Uploader::listingOf(const fs::path& item, const ItemFacts& facts, const Settings& s) {
    using Type = FileFacts::Type;
    Listing out;
    // A single-file item is listed whatever its size and never flagged as ignored; the empty-file
    // and extension checks below apply only to a folder's entries.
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

// Returns the first difference found as text for the error, or an empty string when there is none.
// Files match by full path, so both lists must come from the same item path.
std::string Uploader::changeOf(const std::vector<ListedFile>& now, const std::vector<ListedFile>* before) {
    for (const ListedFile& f : now) {
        if (f.facts.writer == FileFacts::Writer::writing)
            return "\"" + utf8::escaped(f.path.string()) + "\" is open for writing";
    }
    if (!before)
        return std::string();
    for (const ListedFile& f : now) {
        auto was = std::find_if(before->begin(), before->end(), [&](const ListedFile& b) { return b.path == f.path; });
        if (was == before->end())
            return "\"" + utf8::escaped(f.path.string()) + "\" is new";
        if (!was->facts.sameAs(f.facts))
            return "\"" + utf8::escaped(f.path.string()) + "\" changed";
    }
    // Catches what the loop over `now` cannot see. A listed file of 10 bytes cut to 0 is reported
    // here as gone too, because listingOf puts empty files in leftOut, not in files.
    for (const ListedFile& b : *before) {
        auto is = std::find_if(now.begin(), now.end(), [&](const ListedFile& f) { return f.path == b.path; });
        if (is == now.end())
            return "\"" + utf8::escaped(b.path.string()) + "\" is gone";
    }
    return std::string();
}

// Facts the caller already holds are used as they are, so the listing rests on the same look at
// the item as the caller's own checks; with null they are gathered afresh.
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
        // Needs no break, since failStillWritten throws; m_listed then still holds the previous
        // listing.
        case Listing::LeftOut::gone:
            // Sending the rest would deliver part of the document.
            failStillWritten("\"" + utf8::escaped(left.first.string()) + "\" is gone");
        }
    }
    m_listed = std::move(listing.files);
    // With no earlier list to compare, this only looks for files open for writing.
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

UniqueFd Uploader::openListed(const ListedFile& file) {
    pausePointForTests("listed-file-open");
    // The identity from the listing goes along, so a different file put at the same path is
    // refused with ESTALE instead of being read.
    const FileId listed = file.facts.id();
    UniqueFd fd = openRegularAt(AT_FDCWD, file.path.c_str(), &listed);
    if (fd.valid())
        return fd;
    // Saved at once, because the string building and logging below may overwrite errno.
    const int e = errno;
    const char* what = e == ELOOP    ? "a link"
                       : e == EINVAL ? "no regular file"
                       : e == ESTALE ? "another file"
                       : e == ENOENT ? "gone"
                                     : nullptr;
    const std::string why = what ? std::string("is now ") + what : std::string("cannot be opened: ") + std::strerror(e);
    LOG_WARN("Not reading " << shownPath(file.path) << ", listed for session " << sessionId << ": it " << why);
    failStillWritten("\"" + utf8::escaped(file.path.string()) + "\" " + why + " since it was listed");
}

// Never returns. The flag is set before the throw so that it outlasts the unwinding, and callers
// may end on this call without a return value.
void Uploader::failStillWritten(const std::string& why) {
    m_stillWritten = true;
    throw std::runtime_error("The item is still being written: " + why + ". It is sent once it is complete");
}

fs::path Uploader::shownPath(const fs::path& p) { return fs::path(utf8::escaped(p.string())); }

// An empty path means that every name is valid; the item's own name is checked before its entries.
fs::path Uploader::firstNonUtf8Name(const fs::path& item, const ItemFacts& facts) {
    if (!utf8::isValid(item.filename().string()))
        return item;
    for (const FileFacts& f : facts.entries) {
        if (!utf8::isValid(f.name))
            return item / f.name;
    }
    return fs::path();
}
