#pragma once

// Returns: one fair random bit.  Each call seeds a fresh generator from the
// system's random device; nothing is kept between calls, so any number of
// threads may call it at once.  Throws std::system_error (from the standard
// library) when the random device cannot be read.
bool randomBool();
