#pragma once

// Which of the passwords the service holds a save from the configuration
// dialog would drop.  The service never sends its passwords; a save with an
// empty password field keeps the stored one only while the login behind it
// is unchanged (the proxy's "system default" choice, address and user; the
// SMTP host and user), so that no peer can have a stored password sent to a
// server of its own choosing.  The dialog asks before such a save instead
// of letting the password go without a word.  Every function here runs on
// any thread and touches no window.

#include "Settings.h"

namespace CfgRules {

struct DroppedPasswords {
    bool proxy = false;
    bool smtp = false;

    bool any() const { return proxy || smtp; }
    bool operator==(const DroppedPasswords& o) const { return proxy == o.proxy && smtp == o.smtp; }
};

// Whether the service holds the proxy or SMTP password of `s`: read out as
// held (Settings::proxyPasswordHeld, smtpPassHeld), or given in `s` itself.
// Never throws.
bool holdsProxyPassword(const Settings& s);
bool holdsSmtpPass(const Settings& s);

// Takes: `stored`, the settings last read from or saved to the service;
// `next`, the settings a save would send.
// Returns: the passwords the service holds that it would not keep on that
// save: those left empty in `next` whose login changed.  Never throws.
DroppedPasswords passwordsDroppedBySave(const Settings& stored, const Settings& next);

// Takes: `saved`, the settings the service confirmed saving over `stored`.
// Sets its held flags to what the service holds now: a password sent, or
// the stored one kept for an unchanged login.  Never throws.
void markHeldAfterSave(const Settings& stored, Settings& saved);

}  // namespace CfgRules
