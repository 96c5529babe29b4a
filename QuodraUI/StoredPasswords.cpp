/*
 * Judges the proxy and SMTP passwords separately, each on three facts: the service holds one, the
 * new field is empty, and the login differs.
 */
#include "StoredPasswords.h"

namespace CfgRules {

bool holdsProxyPassword(const Settings& s) {
    return s.proxyPasswordHeld || !s.inetCfg.proxyPassword.empty();
}

bool holdsSmtpPass(const Settings& s) {
    return s.smtpPassHeld || !s.emailCfg.smtpPass.empty();
}

DroppedPasswords passwordsDroppedBySave(const Settings& stored, const Settings& next) {
    DroppedPasswords dropped;
    // All three must be true: a typed password gives false whatever the login, and so does an
    // empty field with the same login.
    dropped.proxy = holdsProxyPassword(stored) && next.inetCfg.proxyPassword.empty() &&
                    !next.inetCfg.sameProxyLogin(stored.inetCfg);
    dropped.smtp =
        holdsSmtpPass(stored) && next.emailCfg.smtpPass.empty() && !next.emailCfg.sameSmtpLogin(stored.emailCfg);
    return dropped;
}

void markHeldAfterSave(const Settings& stored, Settings& saved) {
    const DroppedPasswords dropped = passwordsDroppedBySave(stored, saved);
    saved.proxyPasswordHeld = holdsProxyPassword(saved) || (holdsProxyPassword(stored) && !dropped.proxy);
    saved.smtpPassHeld = holdsSmtpPass(saved) || (holdsSmtpPass(stored) && !dropped.smtp);
}

}  // namespace CfgRules
