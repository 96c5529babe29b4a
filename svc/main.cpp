// QuodraSvc: the upload service.  The daemon host carries out the command
// line and drives the daemon object.

#include <malloc.h>
#include <sys/resource.h>

#include <memory>

#include "IpcCmds.h"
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

// The allocator serves a large block from a thread's heap instead of
// mapping it of its own once a block that large has been freed, and the
// top of a thread's heap is never handed back by a trim: one request of
// the wire's bound relayed on each relay thread would leave tens of MiB with
// the service for good, every thread adding its own.  A fixed threshold
// makes every block from the size of a received request's pieces
// (Ipc::JsonCmdBase::READ_CHUNK) up a mapping of its own, given back the
// moment it is freed, so that what the peers' budgets bound is what the
// service holds, while they send and after they leave.
void keepLargeBlocksReturnable() {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(Ipc::JsonCmdBase::READ_CHUNK));
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    keepLargeBlocksReturnable();
    Service* host = Service::inst();
    std::unique_ptr<Service::I> svc = std::make_unique<QuodraSvc>();
    return host->main(argc, const_cast<const char**>(argv), std::move(svc));
}
