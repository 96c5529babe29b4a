/*
 * Turns two kinds of JSON list into PackInf values and supplies the cell texts and sort order for
 * showing them. A bad element makes readServiceUploads throw, while readServerReply catches the
 * JSON exception and returns a message beside the packages already read. Server numbers that are
 * missing or not integers keep the default 0, which for the upload time gives an empty cell.
 */
#include "UploadRows.h"

#include <ctime>

#include "InetRequests.h"
#include "Utf8.h"
#include "WxStrings.h"

namespace UploadRows {

namespace {

// Compares instead of subtracting, so unsigned counts cannot wrap and distant 64-bit times cannot
// overflow.
template <class T>
int sign3(T a, T b) {
    return (a > b) - (a < b);
}

int signOf(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

// Only the last extension goes: "a.b.pdf" gives "a.b", and ".x" stays whole. The name ".." needs
// its own check because its last dot is not at position 0.
std::string docStem(const std::string& file) {
    const size_t slash = file.find_last_of('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot != 0 && name != "..")
        name.erase(dot);
    return name;
}

wxString PackInf::strTime() const {
    if (uploadTime == 0)
        return wxString();
    const time_t t = static_cast<time_t>(uploadTime);
    // Where time_t is narrower than 64 bits, a time that does not survive the cast is dropped
    // instead of shown as a wrong date.
    if (static_cast<int64_t>(t) != uploadTime)
        return wxString();
    struct tm parts {};
    if (!localtime_r(&t, &parts))
        return wxString();
    char buf[128];
    const size_t n = strftime(buf, sizeof buf, "%a %d %b %Y %H:%M:%S", &parts);
    // strftime writes the locale's weekday and month names in the locale's
    // encoding.
    return n ? wxString(buf, wxConvLibc, n) : wxString();
}

wxString PackInf::concatTruncDocs(unsigned int maxLen) const {
    // Raising maxLen to 3 first keeps the unsigned subtraction from wrapping. With maxLen 10, keep
    // is 7: "abc" and "defgh" join to 11 bytes, so the result is "abc + d" followed by " + ... ",
    // which is longer than maxLen itself.
    const size_t keep = (maxLen < 3 ? 3 : maxLen) - 3;
    if (docNames.empty())
        return wxString();
    if (docNames.front().size() > maxLen)
        return utf8ToWxS(utf8::cut(docNames.front(), keep) + "...");
    std::string joined;
    for (size_t i = 0; i < docNames.size(); ++i) {
        if (i)
            joined += " + ";
        joined += docNames[i];
        if (joined.size() > maxLen)
            return utf8ToWxS(utf8::cut(joined, keep) + " + ... ");
    }
    return utf8ToWxS(joined);
}

// The text columns come before the null check, so rows without a package still sort there. Swapped
// arguments put larger values first: times 200 for a and 100 for b give sign3(100, 200), which is
// -1, so a comes first.
int compareRows(Column col, const wxString& textA, const wxString& textB, const PackInf* a, const PackInf* b) {
    switch (col) {
    case Column::Documents: return -signOf(textA.CmpNoCase(textB));
    case Column::Id: return -signOf(textA.Cmp(textB));
    default: break;
    }
    if (!a || !b)
        return 0;
    switch (col) {
    case Column::Uploaded: return sign3(b->uploadTime, a->uploadTime);
    case Column::Status: return sign3(a->statusCode, b->statusCode);
    case Column::Letters: return sign3(b->letterCount, a->letterCount);
    default: return 0;
    }
}

std::vector<PackInf> readServiceUploads(const json::Object& doc) {
    std::vector<PackInf> out;
    const json::Array vals = doc["vals"].asArray();
    for (size_t i = 0; i < vals.size(); ++i) {
        const json::Object item = vals.at(i).asObject();
        PackInf inf;
        inf.docNames.push_back(item["name"].asStringSafe());
        inf.statusText = item["sts"].asStringSafe();
        out.push_back(std::move(inf));
    }
    return out;
}

std::string errorText(const json::Object& doc) {
    const json::Value err = doc[Inet::RequestI::ERR_FLD_NAME];
    if (err.isString())
        return err.asStringSafe();
    if (err.isObject())
        return json::jsonToString(err.asObject(), false);
    return std::string();
}

ServerAnswer readServerReply(const json::Object& doc) {
    ServerAnswer answer;
    try {
        const std::string err = errorText(doc);
        if (!err.empty()) {
            answer.msg = "Server responded with error. " + err;
            return answer;
        }
        const json::Array result = doc["result"].asArray();
        for (size_t i = 0; i < result.size(); ++i) {
            const json::Object pack = result.at(i).asObject();
            PackInf inf;
            const json::Value docs = pack["documents"];
            if (docs.isArray())
                for (size_t k = 0; k < docs.size(); ++k)
                    inf.docNames.push_back(docStem(docs.asArray().at(k).asObject()["file"].c_str()));
            if (inf.docNames.empty())
                inf.docNames.push_back("<no documents>");
            const json::Value qdid = pack["qdid"];
            inf.shortId = utf8::cut(qdid.asStringSafe(), 6);
            const json::Value letters = pack["letter_count"];
            if (letters.isInteger())
                inf.letterCount = static_cast<uint32_t>(letters.asInt());
            inf.statusText = pack["sts"].asStringSafe();
            const json::Value code = pack["status_code"];
            // Keeps the low 32 bits and reads them as signed, so a code sent as 4294967295 and one
            // sent as -1 both become -1.
            if (code.isInteger())
                inf.statusCode = static_cast<int32_t>(static_cast<uint32_t>(code.asInt()));
            const json::Value uploaded = pack["uploaded"];
            if (uploaded.isInteger())
                inf.uploadTime = uploaded.asInt();
            // Added only once the whole element is read, so an exception midway leaves no
            // half-filled package in the answer.
            answer.infs.push_back(std::move(inf));
        }
    } catch (const json::Exc& e) {
        answer.msg = std::string("Invalid server response. ") + e.what();
    }
    return answer;
}

}  // namespace UploadRows
