#pragma once

// The product's web addresses and support telephone number: values of the
// deployment, fixed when building (the CMake cache variables QUODRA_HELP_URL,
// QUODRA_WEBSITE_URL, QUODRA_LIVE_HELP_URL, QUODRA_HELP_SITE_URL,
// QUODRA_PORTAL_URL and QUODRA_SUPPORT_PHONE); settings never supply them.  The addresses are
// https addresses (the build refuses anything else).

namespace ProductLinks {

// The help page (Help, "Help Topics ...").
extern const char* const HELP_PAGE_URL;
// The maker's web site (Help menu and about box).
extern const char* const WEBSITE_URL;
// The download of the remote-support tool (Help, "Live Help ...").
extern const char* const LIVE_HELP_URL;
// The help site named in the welcome message after a registration.
extern const char* const HELP_SITE_URL;
// The web portal with the account's whole upload history (the recent
// uploads window's "Harrow Portal" link).
extern const char* const PORTAL_URL;
// The support telephone number named when a registration is left undone.
extern const char* const SUPPORT_PHONE;

}  // namespace ProductLinks
