#pragma once

#include <string>

#include "MemBuffer.h"

namespace base64 {

// The RFC 4648 alphabet in value order.
extern const char enctab[65];
// Value (0 to 63) of each alphabet byte; 255 for every other byte.
extern const unsigned char dectab[256];

// Takes: `len` bytes at `data` (null allowed when len is 0).  Returns: their
// Base64 text, padded with "=" to a multiple of four characters, without
// line breaks; empty for no bytes.
std::string encode(const void* data, unsigned long len);

// Takes: Base64 text; `len` is the number of characters to read at most, or
// (unsigned long)-1 to read up to the terminating zero byte.  Reading stops
// at the first "=" or zero byte; characters outside the alphabet (line
// breaks, blanks, ...) are skipped.  Returns: the decoded bytes (a trailing
// single character gives nothing).  Never fails on bad input.
MemBuffer<> decode(const char* text, unsigned long len);

}  // namespace base64
