#pragma once

#include <atomic>
#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "SvcReqState.h"

class Config;
class FolderSyncer;

// The upload service as its upload workers (UploadThreadFunc) and their
// Uploaders see it: the settings and the running flag, the requested state,
// the upload queue's end of a worker and the outgoing folder's syncer.
// QuodraSvc is the one implementation; the tests of a worker or an Uploader
// give a small one of their own.  The host outlives every worker and
// Uploader it serves (the service joins its upload pool before it goes).
class UploadHost {
public:
    // The length of a pause requested without one: it has no end in
    // practice (3,204 days).
    static constexpr uint32_t DEFAULT_PAUSE_SECS = 276825600;

    virtual ~UploadHost() = default;

    // The holder of the settings in force and of the running flag: a worker
    // reads both, registers its waker there and reports what it placed in
    // the backups.  The same object for the host's whole life.  Any thread.
    virtual Config& runConfig() = 0;

    // The syncer of the outgoing folder: a worker hands it the removal of a
    // delivered file and the folder's sync after a file left it.  The same
    // object for the host's whole life.  Any thread.
    virtual FolderSyncer& outgoingSyncer() = 0;

    // The state last requested (accepted), read without a lock: a transfer
    // tells from it that a dropped running flag means a reconfiguration,
    // under which it goes on.  Any thread; never blocks.
    virtual SvcReqState requestedState() const = 0;

    // Requests a state (the acceptance rules are QuodraSvc::judgeStateChange);
    // an accepted request drops the running flag.  `pauseForSecs` is how long
    // a pause that this request starts lasts.  Returns: true when accepted.
    // Any thread but inside a running-change listener (it takes the state
    // lock, under which the listeners are called).
    virtual bool signalStateChange(SvcReqState requested, uint32_t pauseForSecs) = 0;

    // A worker's last word: removes the one queue entry of `p` with that very
    // `counter` (nothing when there is none).  Every worker calls it once, at
    // its end, on its upload pool thread.
    virtual void removeQueued(const boost::filesystem::path& p, const std::atomic<uint32_t>* counter) = 0;
};
