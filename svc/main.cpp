// QuodraSvc: the upload service.  The daemon host carries out the command
// line and drives the daemon object.

#include <memory>

#include "QuodraSvc.h"
#include "Service.h"

int main(int argc, char** argv) {
    Service* host = Service::inst();
    std::unique_ptr<Service::I> svc = std::make_unique<QuodraSvc>();
    return host->main(argc, const_cast<const char**>(argv), std::move(svc));
}
