/*
 * Turns an installer's survey file into one XML document and posts it with libcurl.
 * RunInstallSurvey drives the steps: it takes the address from the configuration, reads the file,
 * lets BuildSurveyDocument make the document with its date and hash, and passes the result to
 * PostSurveyXml. Each step that fails leaves its reason in an error text and stops the rest, so
 * nothing is posted unless the whole document was built within its limits.
 */
#include "setup/InstallSurvey.h"

#include "foundation/text/Md5.h"
#include "foundation/xml/XmlDocument.h"
#include "platform/AtomicFile.h"
#include "platform/ConfigFile.h"
#include "platform/DebugOutput.h"
#include "setup/SetupText.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>

namespace qmsetup {

const char* const kDefaultSurveyHashText = "Tarnwick Quillmere install survey, format 1.0.";

namespace {

constexpr const char* kRootName = "InstallSurvey";
constexpr const char* kTrimmed = " \t\r\n";

// Text of blanks only gives an empty string. For " a b " the first kept position is 1 and the last
// 3, so 3 - 1 + 1 = 3 characters remain and the inner blank survives.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(kTrimmed);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

// Bytes from 0x80 up are accepted undecoded, which lets the parts of a UTF-8 letter through. The
// parameter is unsigned because std::isalpha must not be given a negative char.
bool IsNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }

bool IsNameChar(unsigned char c) { return IsNameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// An XML element name, optionally followed by blanks ("<Name >" and
// "</Name >" are well formed, so a name taken from "Name = value" may keep
// its blank).
bool IsElementName(const std::string& name) {
    size_t i = 0;
    if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
    while (i < name.size() && IsNameChar(static_cast<unsigned char>(name[i]))) ++i;
    // After the name itself only blanks may follow: "Name " passes, while "My Name" stops at
    // position 2 and fails on the "N" behind the blank.
    return name.find_first_not_of(" \t", i) == std::string::npos;
}

// libcurl may call this several times for one response, so it appends. Returning any other number
// than the bytes received would make libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The static makes the global set-up run once, even with several threads calling; a failure is
// remembered too, and later posts fail the same way.
bool CurlGlobalReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// The format must hold a single %s. The buffer has room for the whole format, the text and the
// final zero, and is then cut to the length snprintf returns.
std::string Formatted(const char* format, const std::string& text) {
    std::string out(text.size() + std::string(format).size() + 1, '\0');
    out.resize(std::snprintf(out.data(), out.size(), format, text.c_str()));
    return out;
}

} // namespace

// tm_year counts from 1900 and tm_mon from 0, hence the additions: moment 0 gives
// "1970-01-01T00:00:00Z".
std::string SurveyInstallDate(std::time_t moment) {
    std::tm utc{};
    gmtime_r(&moment, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

bool BuildSurveyDocument(const std::string& surveyText, const std::string& installDate, const std::string& hashText,
                         SurveyDocument& document, std::string& error) {
    CXmlDocument xml;
    xml.SetDocument(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<") + kRootName + "/>\r\n");
    // The root element has to be found before the entries are added as its children.
    if (!xml.FindElement(kRootName)) {
        error = "Unable to start the survey document";
        return false;
    }
    std::string hashInput;
    std::istringstream lines(surveyText);
    std::string line;
    while (std::getline(lines, line)) {
        // getline removes only the line feed; the carriage return of a CRLF file must go before
        // the length and empty-line checks below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Ends the reading, not the build: a line of 511 bytes is still taken, one of 512 drops
        // itself and all lines after it, and the document is made from the entries so far.
        if (line.size() > kSurveyLineLimit) break;
        if (line.empty() || line[0] == '[') continue;
        // Name and value part at the first "=", so a value may hold "=".
        const auto equals = line.find('=');
        // The name is not trimmed, so "Name = x" keeps its trailing blank, which IsElementName
        // allows, but a line starting with a blank is refused.
        const std::string name = AnsiToUtf8Str(line.substr(0, equals).c_str());
        // A line without "=" serves as both name and value: "Online" becomes an element Online
        // holding "Online".
        const std::string value =
            AnsiToUtf8Str(Trim(equals == std::string::npos ? line : line.substr(equals + 1)).c_str());
        if (!IsElementName(name)) {
            error = "Not a survey entry name: " + name;
            return false;
        }
        // Values holding markup characters are stored as CDATA, the others as ordinary text.
        const bool markup = value.find_first_of("&<>") != std::string::npos;
        xml.AddElement(name, value, kXmlChild | (markup ? kXmlCdata : 0));
        // Only the values enter the hash, in file order, without names or separators: "A=1" and
        // "B=2" give "12", followed by the install date and the hash text. The receiver must join
        // them in the same way, so neither order nor trimming can change on one side alone.
        hashInput += value;
    }
    xml.AddElement("InstallDate", installDate, kXmlChild);
    hashInput += installDate;
    hashInput += hashText;
    document.hash = Md5Hex(hashInput);
    xml.AddElement("Hash", document.hash, kXmlChild);
    document.xml = xml.GetDocumentText();
    // Checked after the Hash element is added, so the limit covers the document exactly as it
    // would be sent; 5012 bytes still pass.
    if (document.xml.size() > kSurveyDocumentLimit || hashInput.size() > kSurveyDocumentLimit) {
        error = "The survey is too large to send";
        return false;
    }
    return true;
}

std::optional<std::string> PostSurveyXml(const std::string& url, const std::string& document, std::string& error,
                                         const SurveyTransport& transport) {
    if (!CurlGlobalReady()) {
        error = "curl_global_init fail";
        return std::nullopt;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        error = "curl_easy_init fail";
        return std::nullopt;
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Content-Type: text/xml"));
    std::string body;
    char curlError[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An address with another scheme makes the transfer fail instead of sending the survey
    // unencrypted.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "XML_InstallSurvey");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data, so document must stay unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, document.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(document.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
    // Keeps libcurl from using signals for its timeouts, which could disturb the process that
    // loaded this library.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, transport.connectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, transport.timeoutSeconds);
    if (!transport.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, transport.caFile.c_str());
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        // The error buffer holds the more detailed text, but libcurl may leave it empty; then the
        // general text for the code is used.
        error = "Survey post fail: " + std::to_string(static_cast<int>(result)) + " " +
                (curlError[0] ? curlError : curl_easy_strerror(result));
        return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts a completed transfer as a success whatever the status, so answers such as 404
    // are sorted out here. Redirects are not followed, so a 301 is a failure as well.
    if (status < 200 || status > 299) {
        error = "Survey server answered with status " + std::to_string(status);
        return std::nullopt;
    }
    if (body.empty()) {
        error = "No response back from server";
        return std::nullopt;
    }
    return body;
}

SurveyResult RunInstallSurvey(const std::string& address, const std::string& surveyFile, std::time_t now,
                              const SurveyTransport& transport) {
    SurveyResult result;
    const qm::ConfigFile config;
    const std::string configured = config.GetString(kSurveyUrlSetting, "");
    if (configured.empty()) {
        qm::DebugOutput("QMSetup: no survey address is configured; the install survey is not sent\n");
        return result;
    }
    // A differing address is refused, never used: the post below goes to the configured one in
    // every case.
    if (!address.empty() && address != configured) {
        result.error = "The survey address is not the configured one: " + address;
        result.counted = true;
        return result;
    }
    std::string text;
    if (!qm::ReadWholeFile(surveyFile, text)) {
        result.error = Formatted("Unable to open %s", surveyFile);
        return result;
    }
    std::string hashText = config.GetString(kSurveyHashTextSetting, "");
    if (hashText.empty()) hashText = kDefaultSurveyHashText;
    SurveyDocument document;
    std::string error;
    // The post runs only when the build succeeded, so error holds the reason of whichever step
    // failed.
    if (!BuildSurveyDocument(text, SurveyInstallDate(now), hashText, document, error) ||
        !PostSurveyXml(configured, document.xml, error, transport)) {
        result.error = error;
        result.counted = true;
        return result;
    }
    result.sent = true;
    return result;
}

} // namespace qmsetup
