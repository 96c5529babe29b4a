/*
 * Gives the declared constants their values from macros, each of which the build must define as a
 * string.
 */
#include "ProductLinks.h"

namespace ProductLinks {

const char* const HELP_PAGE_URL = QD_HELP_PAGE_URL;
const char* const WEBSITE_URL = QD_WEBSITE_URL;
const char* const LIVE_HELP_URL = QD_LIVE_HELP_URL;
const char* const HELP_SITE_URL = QD_HELP_SITE_URL;
const char* const PORTAL_URL = QD_PORTAL_URL;
const char* const SUPPORT_PHONE = QD_SUPPORT_PHONE;

}  // namespace ProductLinks
