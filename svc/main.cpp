// QuodraSvc: the upload service.  The daemon host carries out the command
// line and drives the daemon object.

#include <sys/resource.h>

#include <memory>

#include "QuodraSvc.h"
#include "Service.h"

namespace {

// Every client connection costs a descriptor; the usual soft limit of 1,024
// is far below what the system allows (the hard limit).  Raised here, not in
// the installed unit, so that a run from a terminal gets it too.  A failure
// leaves the limit as it was: the per-peer bounds follow whatever is in force.
void raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    Service* host = Service::inst();
    std::unique_ptr<Service::I> svc = std::make_unique<QuodraSvc>();
    return host->main(argc, const_cast<const char**>(argv), std::move(svc));
}
