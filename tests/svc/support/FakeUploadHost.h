#pragma once

// The upload service as a worker or an Uploader sees it, without the rest of
// the service: a settings holder with its running flag, the outgoing
// folder's syncer, and state requests that are all accepted as the service
// accepts one (the requested state and a pause's length are kept, the
// running flag drops), so that what an upload does under a dropped flag is
// still seen.  There is no queue.

#include <atomic>
#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "Config.h"
#include "FolderSyncer.h"
#include "UploadHost.h"

namespace qdtest {

class FakeUploadHost : public UploadHost {
public:
    Config& runConfig() override { return config; }
    FolderSyncer& outgoingSyncer() override { return folderSyncer; }
    SvcReqState requestedState() const override { return reqState; }

    bool signalStateChange(SvcReqState requested, uint32_t pauseForSecs) override {
        if (requested == SVC_PAUSING)
            pauseSecs = pauseForSecs;
        reqState = requested;
        config.stopRunning();
        return true;
    }

    void removeQueued(const boost::filesystem::path&, const std::atomic<uint32_t>*) override {}

    Config config;
    FolderSyncer folderSyncer;
    std::atomic<SvcReqState> reqState{SVC_RUNNING};
    std::atomic<uint32_t> pauseSecs{DEFAULT_PAUSE_SECS};
};

}  // namespace qdtest
