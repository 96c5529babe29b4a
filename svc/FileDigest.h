#pragma once

// The SHA-1 of an uploaded file, reported to the server with the session's
// state.  A large file is read whole once more after its upload, so this
// uses OpenSSL's digest, which takes the processor's SHA instructions where
// there are any: the portable digest would add about as much time as the
// upload itself.

#include <string>

#include <boost/filesystem/path.hpp>

// Takes: a file.  Returns: the SHA-1 of its content as 40 lower-case
// hexadecimal digits (a file that shrinks while it is read gives the digest of
// the bytes read).  Throws boost::filesystem::filesystem_error when the file
// cannot be opened or read, std::runtime_error when OpenSSL fails.
std::string fileSha1Hex(const boost::filesystem::path& file);
