#pragma once

// The requested service state; a request is accepted only towards a higher
// value (and "resuming" only from "pausing").
enum SvcReqState : int {
    SVC_RUNNING = 0,
    SVC_RECONFIGURATING = 1,
    SVC_PAUSING = 2,
    SVC_CLEANING = 3,
    SVC_RESUMING = 4,
    SVC_SHUTTING_DOWN = 5,
};
