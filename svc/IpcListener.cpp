#include "IpcListener.h"

#include "Log.h"
#include "QuodraSvc.h"
#include "SvcStub.h"

IpcListener::IpcListener(QuodraSvc& svc) : m_svc(svc), m_settings(svc.config.settings()) {}

IpcListener::~IpcListener() { stop(); }

void IpcListener::onSvcInited(std::shared_ptr<const Settings> settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!(*settings == *m_settings)) {
        if (m_stub && (settings->ipcPort != m_settings->ipcPort || settings->ipcForceIP4 != m_settings->ipcForceIP4)) {
            // Closing is immediate; the joining of its threads waits for
            // stop(), since the caller may hold the service's state lock.
            m_stub->signalStop();
            m_retired.push_back(std::move(m_stub));
        }
        m_settings = settings;
    }
    if (!m_stub) {
        // The server belongs to this listener, so the plain pointer outlives
        // every call of the factory.
        Ipc::SvcStub::Factory factory = [this](uint8_t tag) { return cmdFactory(tag); };
        m_stub = std::make_unique<Ipc::SvcStub>(m_settings->ipcPort, m_settings->ipcForceIP4, factory,
                                                m_settings->maxConnIdleSecs);
    }
}

void IpcListener::stop() {
    m_stopping = true;
    std::unique_ptr<Ipc::SvcStub> stub;
    std::vector<std::unique_ptr<Ipc::SvcStub>> retired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stub = std::move(m_stub);
        retired.swap(m_retired);
    }
    // Destroyed outside the lock: each joins its threads.
    stub.reset();
    retired.clear();
}

unsigned short IpcListener::port() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stub ? m_stub->port() : 0;
}
