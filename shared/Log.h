#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "UniqueFd.h"

// Process-wide switch of "TRACE:" lines; false when the library is loaded.
// Atomic: a reconfiguration sets it while other threads log.
extern std::atomic<bool> g_LogVerbose;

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
// generation (.oldlog) once it has passed 33 MiB.  The text of a statement
// never holds a raw control byte (see escaped()), so a name or a peer's text
// cannot end a line early or make up lines of its own: what a line says
// after its time stamp is all one statement's.
class Log {
public:
    class Lock;

    static constexpr int64_t SIZE_LIMIT = 34603008;

    // The most bytes one line holds, its time stamp and thread id included
    // and its line end not.  The text of a statement beyond what fits is
    // left out, and the line ends with a note of how much that was (see
    // cutNote()).  Every line the system means to write fits; a name or a
    // text that a peer chose cannot make a line, and with it the log's
    // rotation, take more.
    static constexpr size_t LINE_BYTES_MAX = 4096;

    // The most bytes of a name that quotedName() shows whole: a file name
    // of the longest kind (255 bytes) and more.
    static constexpr size_t NAME_SHOWN_MAX = 512;

    // The process-wide log, created on first use; nothing is opened then.
    static Log* inst();

    // Makes the file ready and writes the time stamp and thread id of a new
    // line.  Returns: the stream of the line's text, which writes every
    // control byte escaped (as escaped() does), with the default format
    // (decimal, precision 6, no width), and only as much as fits in
    // LINE_BYTES_MAX; nothing is written through it while the file is
    // unusable.  Caller holds the mutex (through Log::Lock) and ends the line
    // with endLine().  Ends the process with status -3 when the log folder
    // or file cannot be examined.
    std::ostream& logStreamStartLine();

    // Ends the line: its cut note when text was left out, the unescaped
    // line end and a flush.  Caller holds the mutex.  Never throws.
    void endLine();

    // Opens or rotates the file as needed; the caller holds the mutex.
    std::ostream& logStream();

    // Sets *isFolder (when given) to true and returns the log folder.
    std::string logLocation(bool* isFolder) const;

    // <log folder>/<g_logName or executable name, extension replaced by "log">
    static boost::filesystem::path getLogFilePath();

    // Folder: mode 1777; file: mode 0644.  Errors are ignored.
    static void giveAccessToAll(const boost::filesystem::path& p);

    // Opens the log file for appending.  The log folder is writable by every
    // account, so only a regular file of this process's account with a
    // single link is written into, opened without following a link and
    // without waiting (a FIFO there must not hold the log's mutex forever).
    // Anything else at the log's name is put aside (FsOps::putAside) and a
    // new file made; where that is not allowed (another account's entry in
    // the sticky folder) the log goes to a name of this account's own,
    // "<base>.<uid>.log" (or "<base>.<uid>.<n>.log" while that is taken),
    // and when another account holds all of those, to a name it could not
    // foresee, "<base>.<uid>.<16 random hex digits>.log", created here.
    // Either way the new file's first line is a warning naming the entry;
    // a log away from its usual name says so on standard error too.
    // `fresh`: the usual name was just freed by a rotation, so only a file
    // created now is taken there.  A failed open leaves the stream closed in
    // its failure state.  Caller holds the mutex.
    void openFileSetPerms(bool fresh = false);

    // From the next open on, the log is this account's alone: a new file is
    // made 0600 and an existing one loses every right of group and others
    // (through its descriptor).  For a program whose log names the user's
    // documents; called before its first line.
    static void keepPrivate();

    // Returns: a duplicate of the descriptor the log writes into (opening
    // the file first when needed), readable too, so that a copy of the log
    // is taken from the file this process writes and never from whatever
    // else the folder holds under the log's name; an invalid one when no
    // file could be opened.  Takes the mutex.
    UniqueFd dupFile();

    // Replaces the executable's name as the base name of the log file, from
    // the next open or rotation on.
    static void setLogName(std::string name);

    // Text of a level's prefix: "ERR:[CRITICAL]", "ERR:", "WARNING:", "" or
    // "TRACE:".
    static const char* levelPrefix(LogLevel level);

    // Returns: `name` as a log line quotes it: between double quotes, with
    // an ampersand before each double quote and ampersand inside (the
    // quoting of a path written to a stream).  A name longer than
    // NAME_SHOWN_MAX bytes shows only its first and its last
    // NAME_SHOWN_MAX / 2 bytes at most, with "..." between them, and never
    // a part of a UTF-8 character; its whole length follows the closing
    // quote as " (<n> bytes)".  For names that a peer hands in: their end
    // tells as much as their start.  Never throws but for memory.
    static std::string quotedName(const std::string& name);

    // Returns: the note that ends a line whose text was cut, `leftOut`
    // bytes of it left out: " [line cut: <leftOut> more bytes]".
    static std::string cutNote(uint64_t leftOut);

    // Local time as "2026-Mar-05 09:07:03".
    static std::string timeStamp(time_t t);

    // Returns: `text` as a log line shows it: every control byte (0x00 to
    // 0x1F and 0x7F) as "\n", "\r", "\t" or "\xHH" (two lower-case hex
    // digits); every other byte, a backslash and UTF-8 sequences included,
    // as it is.  Never throws but for memory.
    static std::string escaped(std::string const& text);

    ~Log();

private:
    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool fileIsOpen() const;
    int64_t writePosition() const;
    void closeFile();
    // The older generation goes, the current file takes its name, and a new
    // file is opened; the older generation an earlier rotation of this
    // process left under another name goes too.
    void rotate();
    // Writes a whole warning line of its own into the open file.
    void writeWarningLine(const std::string& text);
    // Writes the time stamp and thread id of a new line into the open file.
    // Returns: the escaping stream of the line's text, which takes what
    // fits in LINE_BYTES_MAX (with room for the cut note).
    std::ostream& startLineInFile();

    // Room kept at a line's end for its cut note.
    static constexpr size_t CUT_NOTE_MAX = 48;

    const int64_t m_sizeLimit;
    std::unique_ptr<LogFile> m_file;
    std::mutex m_mutex;
    // The time stamp of the second m_stampSecs; under the mutex.
    time_t m_stampSecs = -1;
    std::string m_stampText;
    // The file open now: the log's usual name, or this account's own name
    // when the usual one was not usable.  Under the mutex.
    boost::filesystem::path m_openPath;
    // The older generation this process's last rotation made, and its
    // file's device and inode; empty before the first.  Under the mutex.
    boost::filesystem::path m_olderPath;
    uint64_t m_olderDev = 0;
    uint64_t m_olderIno = 0;

    friend class Lock;
};

// The guard of the lines of one statement: holds the log's mutex from the
// first character of its first line to the flush of its last, so that no
// other thread's line comes in between.  Used by one thread.
class Log::Lock {
public:
    explicit Lock(LogLevel level) : m_log(Log::inst()), m_lock(m_log->m_mutex), m_level(level) {}

    // Ends the line still open, if any.  Never throws.
    ~Lock();

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Ends the line still open, if any, starts a new one and writes the level
    // prefix.  Returns: the escaping stream of the line's text
    // (Log::logStreamStartLine); the line ends at the next start or with the
    // lock.
    std::ostream& logStreamLine();

    // Writes `block` as one log line per line of it, each with its own time
    // stamp and level prefix and each escaped.  A line of the block ends at
    // LF or CR LF (a lone CR is escaped); a line end at the very end of the
    // block adds no empty line, so "" gives one empty line.  Never throws
    // but for memory.
    void writeBlock(const std::string& block);

private:
    Log* m_log;
    std::unique_lock<std::mutex> m_lock;
    LogLevel m_level;
    bool m_lineOpen = false;
};

// One log statement: `QD_LOG(LOG_LEVEL_ERROR, "text " << value);`, written as
// exactly one line: its control bytes are escaped.  A trace statement builds
// none of its text while g_LogVerbose is false.
#define QD_LOG(level, streamed)                                                     \
    do {                                                                            \
        if ((level) != LOG_LEVEL_TRACE || g_LogVerbose) {                           \
            Log::Lock qd_log_lock_(level);                                          \
            qd_log_lock_.logStreamLine() << streamed;                               \
        }                                                                           \
    } while (0)

// A statement whose text is meant as several lines (a settings description,
// a mail body): written by Log::Lock::writeBlock, one log line per line of
// it, kept together.  The text is built before the mutex is taken.
#define QD_LOG_BLOCK(level, streamed)                                               \
    do {                                                                            \
        if ((level) != LOG_LEVEL_TRACE || g_LogVerbose) {                           \
            std::ostringstream qd_log_block_;                                       \
            qd_log_block_ << streamed;                                              \
            Log::Lock qd_log_lock_(level);                                          \
            qd_log_lock_.writeBlock(qd_log_block_.str());                           \
        }                                                                           \
    } while (0)

#define LOG_CRIT(streamed) QD_LOG(LOG_LEVEL_CRITICAL, streamed)
#define LOG_ERR(streamed) QD_LOG(LOG_LEVEL_ERROR, streamed)
#define LOG_WARN(streamed) QD_LOG(LOG_LEVEL_WARNING, streamed)
#define LOG_INFO(streamed) QD_LOG(LOG_LEVEL_INFO, streamed)
#define LOG_TRACE(streamed) QD_LOG(LOG_LEVEL_TRACE, streamed)

#define LOG_ERR_BLOCK(streamed) QD_LOG_BLOCK(LOG_LEVEL_ERROR, streamed)
#define LOG_INFO_BLOCK(streamed) QD_LOG_BLOCK(LOG_LEVEL_INFO, streamed)
