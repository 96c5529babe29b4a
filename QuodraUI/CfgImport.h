#pragma once

// Reading a settings file the user picked for import.  Unlike the service's
// own settings file, which lies in a folder every account may write and is
// therefore taken only from a private plain file, a file the user chose is
// the user's word: whoever owns it, whatever its mode, and whether it was
// reached through a link, it is read when this process can read it.  What
// stays refused is what cannot be settings, and the refusal says why.
//
// Runs on any thread; touches no window.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Settings.h"

namespace CfgImport {

// A settings document is a few kilobytes; a larger file is not one, and is
// not read further.
constexpr size_t MAX_BYTES = size_t(1) << 20;

struct Outcome {
    // The settings of the file; null when it was refused.
    std::unique_ptr<Settings> settings;
    // Why it was refused: one sentence naming the file (quoted as the path
    // library writes it); empty when it was read.
    std::string refusal;
};

// Takes: the chosen path; links are followed.  Opens it without waiting
// (a FIFO never holds the caller), requires a regular file of at most
// MAX_BYTES, skips a leading UTF-8 signature, parses one JSON object and
// builds the settings.  Refused: a file that cannot be opened or read, a
// folder or other non-regular file, a file that is too large or is no JSON
// object (the parser's line and column only, nothing of the content), and
// a document whose settings cannot be built or carry the node id of
// unreadable settings (Settings::INVALID_NODE_ID).
// Never throws but std::bad_alloc.
Outcome read(const boost::filesystem::path& path);

}  // namespace CfgImport
