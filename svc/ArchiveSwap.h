#pragma once

// The crash-safe swap of an item of the outgoing folder for its archive.
// The archive is written under a temporary dot name (no scan ever queues a
// dot name, no attempt ever sends half an archive), synced, and only then
// swapped in: the item is renamed to a hidden dot name, the archive to its
// own name, then the hidden item is removed.  Each rename never replaces
// anything and is made durable before the next step (FsOps).  A crash at
// any point leaves either the item or its whole archive to send, never
// both and never neither; recoverInterruptedZips, at the start of every
// run, finishes or undoes what a crash left half done.
//
// Kill points (KillPoint.h) between the steps: "zip-item-hidden" (the item
// set aside, the whole archive under its temporary name) and
// "zip-archive-in-place" (the archive in place, the item still set aside).
//
// Used by one upload worker for its item at a time, and by the main loop
// before a run queues anything; nothing is shared between them.

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

class ArchiveSwap {
public:
    // ---- names (pure) ---------------------------------------------------------

    // "<path>.zip", also after an existing extension.
    static boost::filesystem::path zipPathFromPath(const boost::filesystem::path& p);

    // Whether the archive of the item `p` can have a name at all: "<name>.zip"
    // fits a folder entry (255 bytes).  A folder whose archive cannot is
    // sent file by file instead of failing every attempt.
    static bool archiveNameFits(const boost::filesystem::path& p);

    // The swap's hidden names (dot names, so no scan ever queues them)
    // beside the item "<item>" whose archive is "<item>.zip".  They add no
    // more to the item's name than ".zip" does, so every item whose
    // archive's name fits (255 bytes) is zipped.
    // The name the archive `zip` is written under until its close
    // succeeded: "." + "<item>" + ".zp".  A run removes such leftovers of
    // a crash.
    static boost::filesystem::path tempZipPathFromZipPath(const boost::filesystem::path& zip);
    // The name an item is set aside under while its finished archive takes
    // its place: "." + "<item>" + ".zd".
    static boost::filesystem::path hiddenItemPathFromPath(const boost::filesystem::path& item);
    // Whether a name is one of these, also in the longer forms of earlier
    // versions ("." + "<item>" + ".zip.part", "." + "<item>" + ".zipped"),
    // so that what their crash left is mended too.
    static bool isTempZipName(const std::string& fileName);
    static bool isHiddenItemName(const std::string& fileName);

    // ---- the recovery at a run's start ----------------------------------------

    // Mends what a crash in the middle of a swap left in the outgoing folder
    // `spool`, before a run queues anything from it: an item set aside
    // whose archive was renamed into place is removed (its content is in
    // the archive); one whose archive never got into place goes back under
    // its own name, to be sent again from the original; unfinished
    // archives are removed.  When an item cannot go back (a new item took
    // its name), it stays set aside with its unfinished archive, the mark
    // that it was never replaced, and both are left alone.  Failures of
    // single entries are logged.
    // Throws filesystem errors when the folder cannot be listed.
    static void recoverInterruptedZips(const boost::filesystem::path& spool);

    // ---- one swap ---------------------------------------------------------------

    // Starts the swap of `item`: removes a crash's leftover under the
    // temporary name (it would be added to, not replaced).
    // Throws Compress::ZipExc when the archive's name is taken (by anything,
    // a link too), filesystem errors when it cannot be examined.
    explicit ArchiveSwap(const boost::filesystem::path& item);
    // Removes the unfinished archive, unless it was swapped in or must stay
    // as the mark of an item that could not be restored.  A failure is a
    // warning line.
    ~ArchiveSwap();
    ArchiveSwap(const ArchiveSwap&) = delete;
    ArchiveSwap& operator=(const ArchiveSwap&) = delete;

    // Where the caller writes the archive (tempZipPathFromZipPath).
    const boost::filesystem::path& tempPath() const { return m_temp; }
    // Where the archive ends up (zipPathFromPath).
    const boost::filesystem::path& zipPath() const { return m_zip; }

    // Syncs the finished archive, calls `lastCheck` (it throws to keep the
    // item: what went into the archive is no longer what the item holds),
    // then swaps: the item to hiddenItemPathFromPath(), the archive to
    // zipPath(), each rename synced, and removes the hidden item.
    // On the disk after it returned: the archive under its own name, the
    // item gone (or, when its removal failed, still hidden: an error line,
    // and the next run removes it).  A crash in between: see
    // recoverInterruptedZips.  After an exception the item is back under
    // its own name and no archive is left, except when the item could not
    // be restored after a failed rename of the archive: then the item stays
    // hidden with its unfinished archive (an error line), and the next run
    // restores it.
    // Returns: zipPath().  Throws Compress::ZipExc (the archive cannot be
    // flushed, the item cannot be set aside, the archive cannot be renamed)
    // and what `lastCheck` throws.
    boost::filesystem::path commit(const std::function<void()>& lastCheck);

private:
    boost::filesystem::path m_item;
    boost::filesystem::path m_zip;
    boost::filesystem::path m_temp;
    // Whether the destructor removes m_temp.
    bool m_removeTemp = true;
};
