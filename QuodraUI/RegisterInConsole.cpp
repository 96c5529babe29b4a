#include "RegisterInConsole.h"

#include <iostream>

#include "Log.h"

int registerInConsole() {
    LOG_ERR("Terminal registration is not available in this version");
    std::cerr << "Terminal registration is not available in this version." << std::endl;
    return 1;
}
