#pragma once

// UTF-8 as the Unicode standard defines it well-formed (table 3-7: no
// overlong form, no surrogate, nothing above U+10FFFF), the one rule for
// every part of the system that checks, shows or shortens a text that may
// come from outside: a file name, a reply, a command-line argument.
// Pure functions; any thread; never throw but std::bad_alloc.

#include <cstddef>
#include <string>

namespace utf8 {

// Returns: the length of the well-formed sequence that starts at text[i]
// (1 to 4), or 0 when none does; then `*badLen`, when given, receives the
// length of the maximal ill-formed subpart there (at least 1).
// Takes: i < text.size().
size_t wellFormedAt(const std::string& text, size_t i, size_t* badLen = nullptr);

// Returns: whether all of `text` is well-formed.
bool isValid(const std::string& text);

// Returns: `text` with every maximal ill-formed subpart replaced by one
// U+FFFD; well-formed text comes back unchanged.
std::string lossy(const std::string& text);

// Returns: `text` with every byte of its ill-formed subparts written as \x
// and two lower-case hex digits, so that a name that is not UTF-8 can be
// shown and still told apart; well-formed text comes back unchanged.
std::string escaped(const std::string& text);

// Returns: the longest start of `text` of at most `maxBytes` bytes that
// does not end inside a well-formed sequence (a byte of an ill-formed
// subpart counts as one character of its own).
std::string cut(const std::string& text, size_t maxBytes);

// Returns: the longest end of `text` of at most `maxBytes` bytes that does
// not start inside a well-formed sequence.
std::string cutEnd(const std::string& text, size_t maxBytes);

}  // namespace utf8
