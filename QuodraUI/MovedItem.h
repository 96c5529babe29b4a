#pragma once

// What one file drop sent of a local item in move mode, and the removal of
// it once the service has confirmed the item as stored.
//
// Only what the service holds may go: each file the request carried, and
// only while it is still the file that was read (same file, size,
// modification and change time), since a file written to after it was read
// holds bytes the service never got.  Files of a type the settings ignore
// stay.  A dropped folder goes afterwards only when it is then empty, so
// whatever the request skipped (empty files, sub-folders, files added
// meanwhile) stays, and the folder with it.
//
// Plain class, used on the GUI thread; no window involved.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "FileDropCmd.h"
#include "Settings.h"

class MovedItem {
public:
    // Takes: the dropped item and the request's queue as prepareReq() left
    // it, before the command goes to the proxy (whose I/O thread empties the
    // queue while sending).  Records the facts of every queued file that is
    // read from disk; in-memory files are not local and are left out.  A
    // file that cannot be examined, or whose size is no longer the size
    // queued, is recorded as never to be removed.  Never throws (but
    // std::bad_alloc).
    MovedItem(const boost::filesystem::path& item, const std::deque<Ipc::FileDrop::FileInf>& files);

    // The service confirmed the item: removes each recorded file that is
    // still as recorded and whose extension `settings` does not ignore, then
    // the item itself when it is a folder left empty.  A file kept because
    // it changed or is ignored, and a folder kept because it still holds
    // entries, each give an information line; a removal that fails gives the
    // warning "File drop failed to remove the local file after sending it to
    // the service. <system error text>" and changes nothing else.  Never
    // throws (but std::bad_alloc).
    void removeConfirmed(const Settings& settings) const;

    // The facts of a file that tell whether it is still the one read.
    struct Facts {
        dev_t dev = 0;
        ino_t ino = 0;
        uint64_t size = 0;
        timespec mtime{};
        timespec ctime{};

        bool operator==(const Facts& o) const;
        bool operator!=(const Facts& o) const { return !(*this == o); }
    };

    // Returns: whether `p` (links followed) is a regular file; fills `facts`
    // then.  Never throws.
    static bool factsOf(const boost::filesystem::path& p, Facts& facts);

private:
    struct SentFile {
        boost::filesystem::path path;
        bool intact = false;  // still the file queued, at the time of recording
        Facts facts;
    };

    boost::filesystem::path m_item;
    bool m_folder = false;
    std::vector<SentFile> m_files;
};
