#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

// Process-wide switch of "TRACE:" lines; false when the library is loaded.
extern bool g_LogVerbose;

// Severity of a log statement: 2 critical, 3 error, 4 warning, 5 information,
// 7 trace.  No other values are used.
typedef int LogLevel;

enum : LogLevel {
    LOG_LEVEL_CRITICAL = 2,
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_INFO = 5,
    LOG_LEVEL_TRACE = 7,
};

class LogFile;

// The process-wide log.  Each statement writes one whole line under the log's
// mutex, into <log folder>/<executable stem>.log, which rotates to one older
// generation (.oldlog) once it has passed 33 MiB.
class Log {
public:
    class Lock;

    static const int64_t SIZE_LIMIT = 34603008;

    // The process-wide log, created on first use; nothing is opened then.
    static Log* inst();

    // Makes the file ready and writes the time stamp and thread id of a new
    // line.  Caller holds the mutex (through Log::Lock).  Ends the process
    // with status -3 when the log folder or file cannot be examined.
    std::ostream& logStreamStartLine();

    // Opens or rotates the file as needed; the caller holds the mutex.
    std::ostream& logStream();

    // Sets *isFolder (when given) to true and returns the log folder.
    std::string logLocation(bool* isFolder) const;

    // <log folder>/<g_logName or executable name, extension replaced by "log">
    static boost::filesystem::path getLogFilePath();

    // Folder: mode 1777; file: mode 0644.  Errors are ignored.
    static void giveAccessToAll(const boost::filesystem::path& p);

    // Opens the log file for appending, never through a symbolic link.
    // A failed open leaves the stream closed in its failure state.
    void openFileSetPerms();

    // Replaces the executable's name as the base name of the log file, from
    // the next open or rotation on.
    static void setLogName(std::string name);

    // Text of a level's prefix: "ERR:[CRITICAL]", "ERR:", "WARNING:", "" or
    // "TRACE:".
    static const char* levelPrefix(LogLevel level);

    // Local time as "2026-Mar-05 09:07:03".
    static std::string timeStamp(time_t t);

    ~Log();

private:
    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool fileIsOpen() const;
    int64_t writePosition() const;
    void closeFile();

    const int64_t m_sizeLimit;
    std::unique_ptr<LogFile> m_file;
    std::mutex m_mutex;

    friend class Lock;
};

// The guard of one log line: holds the log's mutex from the first character
// of the line to its flush.
class Log::Lock {
public:
    explicit Lock(LogLevel level) : m_log(Log::inst()), m_lock(m_log->m_mutex), m_level(level) {}

    // Starts the line and writes the level prefix.
    std::ostream& logStreamLine() {
        std::ostream& os = m_log->logStreamStartLine();
        os << Log::levelPrefix(m_level);
        return os;
    }

private:
    Log* m_log;
    std::unique_lock<std::mutex> m_lock;
    LogLevel m_level;
};

// One log statement: `QD_LOG(LOG_LEVEL_ERROR, "text " << value);`.  A trace
// statement builds none of its text while g_LogVerbose is false.
#define QD_LOG(level, streamed)                                                     \
    do {                                                                            \
        if ((level) != LOG_LEVEL_TRACE || g_LogVerbose) {                           \
            Log::Lock qd_log_lock_(level);                                          \
            qd_log_lock_.logStreamLine() << streamed << std::endl;                  \
        }                                                                           \
    } while (0)

#define LOG_CRIT(streamed) QD_LOG(LOG_LEVEL_CRITICAL, streamed)
#define LOG_ERR(streamed) QD_LOG(LOG_LEVEL_ERROR, streamed)
#define LOG_WARN(streamed) QD_LOG(LOG_LEVEL_WARNING, streamed)
#define LOG_INFO(streamed) QD_LOG(LOG_LEVEL_INFO, streamed)
#define LOG_TRACE(streamed) QD_LOG(LOG_LEVEL_TRACE, streamed)
