#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "FileLook.h"

// What the service sees of an item in a spool folder before it moves or
// sends it, never through a link: the look at the item itself and, for a
// folder, at each entry (FileLook.h).  Two looks are the same only when
// nothing in them changed, so a second look tells whether an item is still
// being filled.

struct ItemFacts {
    FileFacts self;
    bool listed = false;             // a folder whose entries could be read
    std::vector<FileFacts> entries;  // a folder's entries, by name
    bool zipTaken = false;           // something lies at the given zip path

    // Looks at the item `p` and, for a folder, at each entry directly
    // inside it (not below).  `zip`, when given, is tested for anything at
    // it, a link included.  Never throws.  Any thread.
    static ItemFacts of(const boost::filesystem::path& p, const boost::filesystem::path* zip = nullptr);

    // The item and every entry the same (sameAs); zipTaken is a fact of the
    // item's neighbour, not of the item, and is not compared.
    bool sameAs(const ItemFacts& o) const;

    // Whether the item, or one of a folder's entries, has writer `w`.
    bool anyWriter(FileFacts::Writer w) const;
};
