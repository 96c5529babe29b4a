#include "Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <streambuf>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include "Hex.h"
#include "Platform.h"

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

// Passes text on to another buffer with every control byte escaped.  It
// keeps nothing itself, so whatever it was given is in the other buffer.
class EscapingBuf : public std::streambuf {
public:
    explicit EscapingBuf(std::streambuf* target = nullptr) : m_target(target) {}

    // Null: everything written fails.
    void setTarget(std::streambuf* target) { m_target = target; }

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
        while (done < n) {
            std::streamsize plain = done;
            while (plain < n && !isControl(s[plain]))
                ++plain;
            if (plain > done) {
                if (m_target->sputn(s + done, plain - done) != plain - done)
                    return done;
                done = plain;
            }
            if (done == n)
                break;
            const std::string esc = escapeOf(static_cast<unsigned char>(s[done]));
            const std::streamsize len = static_cast<std::streamsize>(esc.size());
            if (m_target->sputn(esc.data(), len) != len)
                return done;
            ++done;
        }
        return n;
    }

    int sync() override { return m_target ? m_target->pubsync() : -1; }

private:
    std::streambuf* m_target;
};

}  // namespace

// The log file: a stream over a descriptor that was opened without following
// a symbolic link, and the escaping stream of the lines' texts over the same
// buffer.  While no file is open the stream has no buffer and is in its
// failure state, so text written to it is discarded.
class LogFile {
public:
    std::ostream os{nullptr};

    // Readies the escaping stream for the text of a new line: no error, the
    // default format, and writing only while the file's stream is good.
    std::ostream& lineText() {
        m_escBuf.setTarget(os.good() ? os.rdbuf() : nullptr);
        m_text.clear(os.good() ? std::ios::goodbit : std::ios::badbit);
        m_text.flags(std::ios::dec | std::ios::skipws);
        m_text.precision(6);
        m_text.width(0);
        m_text.fill(' ');
        return m_text;
    }

    bool isOpen() const { return m_buf && m_buf->is_open(); }

    // Opens `path` for appending, creating it 0644 when missing.  Returns
    // false (stream left in its failure state) when the open fails.
    bool open(const fs::path& path) {
        close();
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            os.setstate(std::ios::failbit);
            return false;
        }
        m_buf.reset(new io::stream_buffer<io::file_descriptor_sink>(io::file_descriptor_sink(fd, io::close_handle)));
        os.rdbuf(m_buf.get());
        os.clear();
        return true;
    }

    // Size of the file; the stream is flushed after every line, so this is
    // where the next line starts.
    int64_t size() {
        struct stat st;
        if (!isOpen() || fstat((*m_buf)->handle(), &st) != 0)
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

void Log::openFileSetPerms() {
    fs::path path = getLogFilePath();
    boost::system::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec && ec != boost::system::errc::no_such_file_or_directory)
        throw fs::filesystem_error("Cannot examine the log file", path, ec);
    bool existed = fs::exists(st);
    if (m_file->open(path) && !existed)
        giveAccessToAll(path);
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

        closeFile();
        fs::path path = getLogFilePath();
        fs::path old = path;
        old.replace_extension("oldlog");
        boost::system::error_code ec;
        fs::remove(old, ec);
        fs::rename(path, old, ec);
        openFileSetPerms();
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
    std::ostream& os = logStream();
    // Both made once, the stamp once a second: formatting them came to a
    // good part of a line's cost, and a busy worker writes several lines
    // per item.
    const time_t now = std::time(nullptr);
    if (now != m_stampSecs) {
        m_stampText = timeStamp(now);
        m_stampSecs = now;
    }
    thread_local const std::string threadTag = [] {
        std::ostringstream tag;
        tag << " [" << std::hex << static_cast<unsigned long>(pthread_self()) << "]: ";
        return tag.str();
    }();
    os << m_stampText << threadTag;
    return m_file->lineText();
}

void Log::endLine() {
    try {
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
