#pragma once

// Settings for the service's in-process tests: spool folders inside a
// temporary folder, everything else from a small JSON text.

#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "Settings.h"
#include "zjson.h"

namespace qdtest {

// The settings document `extraJson` (an object's text) with the three spool
// folders inside `base` ("in", "out", "backup").
inline std::shared_ptr<const Settings> spoolSettings(const boost::filesystem::path& base,
                                                     const std::string& extraJson = "{}") {
    json::Object doc = json::strToObject(extraJson.data(), extraJson.size());
    doc.setAt("ReceiveFolder", json::Value((base / "in").string()));
    doc.setAt("SpoolFolder", json::Value((base / "out").string()));
    doc.setAt("BackupFolder", json::Value((base / "backup").string()));
    return std::make_shared<const Settings>(doc);
}

}  // namespace qdtest
