#include "Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <sstream>
#include <streambuf>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include "FsOps.h"
#include "Hex.h"
#include "Platform.h"
#include "Utf8.h"

namespace fs = boost::filesystem;
namespace io = boost::iostreams;

std::atomic<bool> g_LogVerbose{false};

namespace {

std::string g_logName;

bool isControl(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// The text a control byte stands as in a log line.
std::string escapeOf(unsigned char c) {
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return "\\x" + hex::encode(&c, 1);
    }
}

// Passes text on to another buffer with every control byte escaped, up to
// a budget of bytes written; what lies beyond it is only counted.  It keeps
// nothing itself, so whatever it was given is in the other buffer or counted.
class EscapingBuf : public std::streambuf {
public:
    explicit EscapingBuf(std::streambuf* target = nullptr) : m_target(target) {}

    // Null: everything written fails.  Restarts the budget and the count of
    // bytes left out.
    void setTarget(std::streambuf* target, size_t budget = std::numeric_limits<size_t>::max()) {
        m_target = target;
        m_budget = budget;
        m_leftOut = 0;
    }

    // Bytes of text (as given, before escaping) left out since setTarget()
    // for want of budget.
    uint64_t leftOut() const { return m_leftOut; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!m_target)
            return 0;
        std::streamsize done = 0;
        while (done < n && m_leftOut == 0) {
            std::streamsize plain = done;
            while (plain < n && !isControl(s[plain]))
                ++plain;
            if (plain > done) {
                const std::streamsize fits = fitting(s + done, plain - done);
                if (m_target->sputn(s + done, fits) != fits)
                    return done;
                m_budget -= static_cast<size_t>(fits);
                done += fits;
                if (done < plain)
                    break;
            }
            if (done == n)
                break;
            const std::string esc = escapeOf(static_cast<unsigned char>(s[done]));
            if (esc.size() > m_budget)
                break;
            const std::streamsize len = static_cast<std::streamsize>(esc.size());
            if (m_target->sputn(esc.data(), len) != len)
                return done;
            m_budget -= esc.size();
            ++done;
        }
        m_leftOut += static_cast<uint64_t>(n - done);
        return n;
    }

    int sync() override { return m_target ? m_target->pubsync() : -1; }

private:
    // How much of the `n` plain bytes at `s` the budget takes: all of them,
    // or as many as fit without ending inside a UTF-8 character (one of at
    // most four bytes, whose later bytes are 10xxxxxx).
    std::streamsize fitting(const char* s, std::streamsize n) const {
        if (static_cast<size_t>(n) <= m_budget)
            return n;
        std::streamsize end = static_cast<std::streamsize>(m_budget);
        for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back)
            --end;
        if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
            end = static_cast<std::streamsize>(m_budget);  // no character of UTF-8 there to keep whole
        return end;
    }

    std::streambuf* m_target;
    size_t m_budget = std::numeric_limits<size_t>::max();
    uint64_t m_leftOut = 0;
};

bool g_private = false;

// The mode of a new log file, and the rights nobody but its owner may keep
// on an existing one.
mode_t newFileMode() {
    return g_private ? 0600 : 0644;
}
mode_t ownerOnlyBits() {
    return g_private ? 077 : 022;
}

// " [<thread handle in hex>]: ", made once per thread.
const std::string& threadTag() {
    thread_local const std::string tag = [] {
        std::ostringstream text;
        text << " [" << std::hex << static_cast<unsigned long>(pthread_self()) << "]: ";
        return text.str();
    }();
    return tag;
}

// What the entry of `st` is, for the warning that puts it aside.
std::string describe(const struct stat& st) {
    std::ostringstream text;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    text << FsOps::kindOf(st.st_mode) << " owned by account " << st.st_uid << " (mode " << mode;
    if (!S_ISDIR(st.st_mode) && st.st_nlink != 1)
        text << ", " << st.st_nlink << " links";
    text << ")";
    return text.str();
}

// Failures of an open that mean the entry at the name is nothing the log
// may write into (a link, a FIFO without reader, a folder, a file it may
// not open), rather than a failure of the system.
bool entryRefusesOpen(int e) {
    return e == ELOOP || e == ENXIO || e == EISDIR || e == EEXIST || e == EACCES || e == EPERM || e == EAGAIN ||
           e == ETXTBSY || e == ENODEV || e == EOPNOTSUPP;
}

enum class LogOpen {
    ok,        // `fd` is the file to write
    inTheWay,  // the name holds something else (`what` says what)
    failed,    // nothing to be done about it at this name
};

// Opens `p` as the log file: created when free, or, with `mayExist`, taken
// when it already is a regular file of this account with a single link.
// Never follows a link at `p` and never waits, so a FIFO there refuses
// the open instead of holding it.
LogOpen openChecked(const fs::path& p, bool mayExist, UniqueFd& fd, std::string& what) {
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd opened(::open(p.c_str(), flags | O_CREAT | O_EXCL, newFileMode()));
    const bool created = opened.valid();
    if (!created && errno == EEXIST && mayExist)
        opened.reset(::open(p.c_str(), flags));
    struct stat st;
    if (!opened.valid()) {
        if (!entryRefusesOpen(errno) || ::lstat(p.c_str(), &st) != 0)
            return LogOpen::failed;
        what = describe(st);
        return LogOpen::inTheWay;
    }
    if (::fstat(opened.get(), &st) != 0)
        return LogOpen::failed;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        what = describe(st);
        return LogOpen::inTheWay;
    }
    ::fcntl(opened.get(), F_SETFL, ::fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
    // A new file gets its mode whatever the creation mask; an existing one
    // keeps its own unless it grants what only the owner may have.
    if (created)
        ::fchmod(opened.get(), newFileMode());
    else if (st.st_mode & ownerOnlyBits())
        ::fchmod(opened.get(), st.st_mode & 07777 & ~ownerOnlyBits());
    fd = std::move(opened);
    return LogOpen::ok;
}

// "<stem>.<uid>.log", then "<stem>.<uid>.<n>.log": the names of this
// account's own beside the usual `p`.
std::string ownName(const fs::path& p, unsigned n) {
    std::string name = p.stem().string() + "." + std::to_string(::geteuid());
    if (n > 0)
        name += "." + std::to_string(n);
    return (p.parent_path() / (name + ".log")).string();
}

// How many numbered names of its own a log tries, and how many unguessable
// ones after them.
const unsigned OWN_NAMES = 100;
const unsigned UNGUESSABLE_TRIES = 16;

// "<stem>.<uid>.<16 random hex digits>.log": a name of this account's own
// that no other account can take in advance, as it could take every
// numbered one.  Empty when the system gives no random bytes.
std::string unguessableName(const fs::path& p) {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::string();
    return (p.parent_path() /
            (p.stem().string() + "." + std::to_string(::geteuid()) + "." + hex::encode(bytes, sizeof bytes) + ".log"))
        .string();
}

}  // namespace

// The log file: a stream over a descriptor that was opened without following
// a symbolic link, and the escaping stream of the lines' texts over the same
// buffer.  While no file is open the stream has no buffer and is in its
// failure state, so text written to it is discarded.
class LogFile {
public:
    std::ostream os{nullptr};

    // Readies the escaping stream for the text of a new line: no error, the
    // default format, writing only while the file's stream is good, and no
    // more than `budget` bytes.
    std::ostream& lineText(size_t budget) {
        m_escBuf.setTarget(os.good() ? os.rdbuf() : nullptr, budget);
        m_text.clear(os.good() ? std::ios::goodbit : std::ios::badbit);
        m_text.flags(std::ios::dec | std::ios::skipws);
        m_text.precision(6);
        m_text.width(0);
        m_text.fill(' ');
        return m_text;
    }

    // Bytes of the line's text left out for want of budget.
    uint64_t textLeftOut() const { return m_escBuf.leftOut(); }

    bool isOpen() const { return m_buf && m_buf->is_open(); }

    // Writes into `fd` from now on; an invalid one leaves the stream closed
    // in its failure state.
    void attach(UniqueFd fd) {
        close();
        if (!fd.valid()) {
            os.setstate(std::ios::failbit);
            return;
        }
        m_buf.reset(
            new io::stream_buffer<io::file_descriptor_sink>(io::file_descriptor_sink(fd.release(), io::close_handle)));
        os.rdbuf(m_buf.get());
        os.clear();
    }

    // The open file's descriptor; -1 when none.
    int fd() const { return isOpen() ? (*m_buf)->handle() : -1; }

    // Size of the file; the stream is flushed after every line, so this is
    // where the next line starts.
    int64_t size() {
        struct stat st;
        if (!isOpen() || fstat(fd(), &st) != 0)
            return 0;
        return st.st_size;
    }

    // Closes the file; a failure to close leaves the stream failed.
    void close() {
        if (!m_buf)
            return;
        bool ok = true;
        try {
            os.flush();
            m_buf->close();
        } catch (...) {
            ok = false;
        }
        os.rdbuf(nullptr);
        m_buf.reset();
        os.setstate(ok ? std::ios::badbit : std::ios::failbit | std::ios::badbit);
    }

private:
    std::unique_ptr<io::stream_buffer<io::file_descriptor_sink>> m_buf;
    EscapingBuf m_escBuf;
    std::ostream m_text{&m_escBuf};
};

Log* Log::inst() {
    static Log instance;
    return &instance;
}

Log::Log() : m_sizeLimit(SIZE_LIMIT), m_file(new LogFile) {}

Log::~Log() {
    try {
        m_file->close();
    } catch (...) {
    }
}

const char* Log::levelPrefix(LogLevel level) {
    switch (level) {
    case LOG_LEVEL_CRITICAL:
        return "ERR:[CRITICAL]";
    case LOG_LEVEL_ERROR:
        return "ERR:";
    case LOG_LEVEL_WARNING:
        return "WARNING:";
    case LOG_LEVEL_TRACE:
        return "TRACE:";
    default:
        return "";
    }
}

std::string Log::escaped(std::string const& text) {
    std::stringbuf out;
    EscapingBuf esc(&out);
    esc.sputn(text.data(), static_cast<std::streamsize>(text.size()));
    return out.str();
}

std::string Log::quotedName(const std::string& name) {
    const bool cut = name.size() > NAME_SHOWN_MAX;
    const std::string shown =
        cut ? utf8::cut(name, NAME_SHOWN_MAX / 2) + "..." + utf8::cutEnd(name, NAME_SHOWN_MAX / 2) : name;
    std::string quoted = "\"";
    for (const char c : shown) {
        // The quoting of a path written to a stream, so that a name reads
        // the same as the paths beside it.
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    quoted += '"';
    if (cut)
        quoted += " (" + std::to_string(name.size()) + " bytes)";
    return quoted;
}

std::string Log::timeStamp(time_t t) {
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", tmv.tm_year + 1900,
                  MONTHS[tmv.tm_mon % 12], tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

fs::path Log::getLogFilePath() {
    fs::path base = g_logName.empty() ? Platform::inst()->exeName() : fs::path(g_logName);
    base.replace_extension("log");
    return Platform::inst()->logDir() / base;
}

std::string Log::logLocation(bool* isFolder) const {
    if (isFolder)
        *isFolder = true;
    return Platform::inst()->logDir().string();
}

void Log::giveAccessToAll(const fs::path& p) {
    boost::system::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec)
        return;
    if (fs::is_directory(st))
        fs::permissions(p, fs::all_all | fs::sticky_bit, ec);
    else if (fs::is_regular_file(st))
        fs::permissions(p, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read, ec);
}

void Log::setLogName(std::string name) {
    g_logName = std::move(name);
}

bool Log::fileIsOpen() const {
    return m_file->isOpen();
}

int64_t Log::writePosition() const {
    return m_file->size();
}

void Log::closeFile() {
    m_file->close();
}

void Log::keepPrivate() {
    g_private = true;
}

void Log::openFileSetPerms(bool fresh) {
    const fs::path path = getLogFilePath();
    boost::system::error_code ec;
    fs::symlink_status(path, ec);
    if (ec && ec != boost::system::errc::no_such_file_or_directory)
        throw fs::filesystem_error("Cannot examine the log file", path, ec);

    UniqueFd fd;
    std::string what;
    fs::path openPath = path;
    std::ostringstream warning;
    LogOpen opened = openChecked(path, !fresh, fd, what);
    if (opened == LogOpen::inTheWay) {
        int err = 0;
        const fs::path aside = FsOps::putAside(path, err);
        if (!aside.empty()) {
            warning << "The log file " << path << " was " << what << ": it was put aside as " << aside;
            opened = openChecked(path, false, fd, what);
        } else {
            warning << "The log file " << path << " is " << what << " and cannot be put aside (" << std::strerror(err)
                    << ")";
        }
    }
    if (opened == LogOpen::inTheWay) {
        // `mayExist`: whether a file of this account already at the name is
        // written on.
        auto claimOwn = [&](bool mayExist) {
            return [&fd, mayExist](const std::string& name) {
                std::string ignored;
                if (name.empty())
                    return FsOps::NameClaim::failed;
                switch (openChecked(name, mayExist, fd, ignored)) {
                case LogOpen::ok:
                    return FsOps::NameClaim::claimed;
                case LogOpen::inTheWay:
                    return FsOps::NameClaim::taken;
                default:
                    return FsOps::NameClaim::failed;
                }
            };
        };
        FsOps::ClaimedName own = FsOps::claimFreeName(
            OWN_NAMES, [&](unsigned n) { return ownName(path, n); }, claimOwn(true));
        if (own.outcome == FsOps::NameClaim::taken) {
            // Another account can make every numbered name before this
            // process starts; a log under a name it cannot foresee is still
            // one file of this account's own, created here and now.
            warning << "; every name of its own up to " << fs::path(own.lastTried) << " is taken";
            own = FsOps::claimFreeName(
                UNGUESSABLE_TRIES, [&](unsigned) { return unguessableName(path); }, claimOwn(false));
        }
        if (own.outcome == FsOps::NameClaim::claimed) {
            openPath = own.name;
            warning << "; this process logs to " << openPath << " instead";
            opened = LogOpen::ok;
        }
    }
    m_file->attach(std::move(fd));
    m_openPath = opened == LogOpen::ok ? openPath : fs::path();
    if (opened != LogOpen::ok || warning.str().empty())
        return;
    writeWarningLine(warning.str());
    // Whoever looks for the log at its usual name finds another account's
    // entry there: where the log went is said outside it as well.
    if (openPath != path)
        std::cerr << "WARNING:" << Log::escaped(warning.str()) << std::endl;
}

void Log::writeWarningLine(const std::string& text) {
    startLineInFile() << levelPrefix(LOG_LEVEL_WARNING) << text;
    endLine();
}

void Log::rotate() {
    struct stat mine;
    const bool known = ::fstat(m_file->fd(), &mine) == 0;
    const fs::path current = m_openPath;
    closeFile();

    // The older generation is removed only when it is this account's own
    // file with no other name; anything else planted there is put aside.
    fs::path old = current;
    old.replace_extension("oldlog");
    std::ostringstream warning;
    struct stat st;
    if (::lstat(old.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
            ::unlink(old.c_str());
        } else {
            int err = 0;
            const fs::path aside = FsOps::putAside(old, err);
            if (!aside.empty())
                warning << "The older log file " << old << " was " << describe(st) << ": it was put aside as " << aside;
        }
    }
    // Only the file this process wrote takes the older name: whatever else
    // now has the current name stays where it is.
    bool renamed = false;
    if (known && ::lstat(current.c_str(), &st) == 0 && st.st_dev == mine.st_dev && st.st_ino == mine.st_ino)
        renamed = FsOps::renameNoReplace(AT_FDCWD, current.c_str(), AT_FDCWD, old.c_str()) == 0;
    if (renamed) {
        // One older generation per process, whatever names its log had: a
        // log that had to move to a new unforeseeable name at each rotation
        // would otherwise leave one more full file behind every time.  The
        // earlier one goes only while it still is the file renamed then.
        if (!m_olderPath.empty() && m_olderPath != old && ::lstat(m_olderPath.c_str(), &st) == 0 &&
            st.st_dev == m_olderDev && st.st_ino == m_olderIno)
            ::unlink(m_olderPath.c_str());
        m_olderPath = old;
        m_olderDev = mine.st_dev;
        m_olderIno = mine.st_ino;
    }
    openFileSetPerms(renamed && current == getLogFilePath());
    if (fileIsOpen() && !warning.str().empty())
        writeWarningLine(warning.str());
}

UniqueFd Log::dupFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    logStream();
    if (!fileIsOpen())
        return UniqueFd();
    return UniqueFd(::fcntl(m_file->fd(), F_DUPFD_CLOEXEC, 0));
}

std::ostream& Log::logStream() {
    try {
        if (!fileIsOpen()) {
            fs::path dir = Platform::inst()->logDir();
            if (fs::create_directories(dir))
                giveAccessToAll(dir);
            openFileSetPerms();
            return m_file->os;
        }
        if (writePosition() <= m_sizeLimit)
            return m_file->os;

        rotate();
        return m_file->os;
    } catch (const std::exception& e) {
        std::cerr << "Fatal error: Failed to access the log file at " << getLogFilePath() << ". Error:\n"
                  << e.what() << "\nEnsure the specified path is accessible and try again" << std::endl;
    } catch (...) {
    }
    std::fflush(nullptr);
    // The caller holds the log's mutex; static destructors would log again.
    std::_Exit(-3);
}

std::ostream& Log::logStreamStartLine() {
    logStream();
    return startLineInFile();
}

std::ostream& Log::startLineInFile() {
    // Both made once, the stamp once a second: formatting them came to a
    // good part of a line's cost, and a busy worker writes several lines
    // per item.
    const time_t now = std::time(nullptr);
    if (now != m_stampSecs) {
        m_stampText = timeStamp(now);
        m_stampSecs = now;
    }
    const std::string& tag = threadTag();
    m_file->os << m_stampText << tag;
    const size_t head = m_stampText.size() + tag.size();
    return m_file->lineText(LINE_BYTES_MAX > head + CUT_NOTE_MAX ? LINE_BYTES_MAX - head - CUT_NOTE_MAX : 0);
}

std::string Log::cutNote(uint64_t leftOut) {
    return " [line cut: " + std::to_string(leftOut) + " more bytes]";
}

void Log::endLine() {
    try {
        if (const uint64_t leftOut = m_file->textLeftOut())
            m_file->os << cutNote(leftOut);
        m_file->os << '\n';
        m_file->os.flush();
    } catch (...) {
    }
}

// ---- Log::Lock ------------------------------------------------------------------

Log::Lock::~Lock() {
    if (m_lineOpen)
        m_log->endLine();
}

std::ostream& Log::Lock::logStreamLine() {
    if (m_lineOpen)
        m_log->endLine();
    std::ostream& os = m_log->logStreamStartLine();
    m_lineOpen = true;
    os << Log::levelPrefix(m_level);
    return os;
}

void Log::Lock::writeBlock(const std::string& block) {
    size_t pos = 0;
    do {
        size_t end = block.find('\n', pos);
        const size_t next = end == std::string::npos ? block.size() : end + 1;
        if (end == std::string::npos)
            end = block.size();
        else if (end > pos && block[end - 1] == '\r')
            --end;
        logStreamLine().write(block.data() + pos, static_cast<std::streamsize>(end - pos));
        pos = next;
    } while (pos < block.size());
}
