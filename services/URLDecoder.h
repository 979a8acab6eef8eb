#pragma once
// CURLDecoder: the parameters of one web request in six stores (query,
// form, cookies, and the fields, lists and setting records of a posted XML
// document), read through typed getters that throw a CExceptObj for a
// missing required parameter. CISAPIData fills them from a request and is
// the request context the pages receive.
#include "database/connection/SettingsMap.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocument.h"
#include "services/HttpRecords.h"
#include "services/SessionMap.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class CFilemap;
class CSessionLog;
class CSmtpDB;
struct Services;

// One stored parameter: the raw value (query, URL-encoded form, cookie), or
// a multipart part's place in the body store.
struct UrlFieldRecord {
    const char* value = nullptr;
    size_t length = 0;
    bool hasFile = false;
    std::string fileName;
    std::string contentType;
    uint64_t start = 0;
    uint64_t partLength = 0;
};

// What SaveUploadedFile reports of a saved upload.
struct UploadedFile {
    std::string fileName; // as the browser sent it, cut to its last segment
    std::string tempPath;
    std::string mainType;
    std::string subType;
    int64_t size = 0;
};

class CURLDecoder {
public:
    using FieldStore = std::map<std::string, UrlFieldRecord, NoCaseLess>;

    static constexpr size_t kMaxName = 127;
    static constexpr size_t kNumberBuffer = 12;

    virtual ~CURLDecoder() = default;

    // One "name=value" pair of text starting at cursor, which moves past it.
    // The name comes back decoded and upper-cased, the value raw. False at
    // the end of the text (a pending name without '=' is dropped).
    static bool NextPair(const char*& cursor, const char* end, std::string& name, const char*& value, size_t& length);
    // The value percent-decoded (when asked) into a buffer of `size` bytes;
    // throws CExceptObj (text 1350) when it does not fit. "%uXXXX" is a
    // UTF-16 unit written as UTF-8; a surrogate pair becomes one character
    // and a lone surrogate U+FFFD, so the result is never invalid UTF-8.
    static std::string DecodeValue(const char* value, size_t length, bool decode, size_t size = SIZE_MAX);

    bool GetString(const char* name, std::string& out, bool optional = false);
    bool GetInt(const char* name, int32_t& out, bool optional = false);
    bool GetInt64(const char* name, int64_t& out, bool optional = false);
    bool GetBool(const char* name, bool& out, bool optional = false);
    bool GetFormString(const char* name, std::string& out, bool optional = false);
    bool GetXmlString(const char* name, std::string& out, bool optional = false);
    bool GetXmlBool(const char* name, bool& out, bool optional = false);
    bool GetXmlInt64(const char* name, int64_t& out, bool optional = false);
    bool GetXmlShort(const char* name, int16_t& out, bool optional = false);
    bool GetXmlInt(const char* name, int32_t& out, bool optional = false);
    bool GetXmlList(const char* name, std::vector<std::string>& out, bool optional = false);
    bool GetXmlIdList(const char* name, std::vector<int64_t>& out, bool optional = false);
    void GetXmlScore(float& out);
    bool GetFormId(int64_t& out);
    bool HasCreateDomains();
    bool GetCookie(const char* name, std::string& out);
    // The session cookie "Quillmere" (at most 16 characters, else text 1350).
    bool GetSessionCookie(std::string& out);

    bool FindQueryParam(const char* name, UrlFieldRecord& out) const;
    bool FindFormField(const char* name, UrlFieldRecord& out) const;
    bool FindCookie(const char* name, UrlFieldRecord& out) const;

    // Saves the uploaded file of a multipart field into a new temporary file
    // (exclusive, mode 0600): 0, or -1 when there is none or it failed.
    int SaveUploadedFile(const char* field, UploadedFile& out);

    const FieldStore& QueryStore() const { return query_; }
    const FieldStore& FormStore() const { return form_; }
    const FieldStore& CookieStore() const { return cookies_; }
    const std::map<std::string, std::string, NoCaseLess>& XmlFields() const { return xmlFields_; }
    const std::map<std::string, std::vector<std::string>, NoCaseLess>& XmlLists() const { return xmlLists_; }
    const std::vector<SettingRecord>& SettingRecords() const { return settings_; }

    // Leading sign and digits as a decimal number, 0 without digits; beyond
    // the 64-bit range the nearest end of it.
    static int64_t ReadNumber(std::string_view text);

protected:
    void ClearStores();
    // Every pair of the text into the store (a later pair replaces one of
    // the same name).
    static void ParsePairs(const char* text, size_t length, FieldStore& store);
    [[noreturn]] static void ThrowTooLong();
    [[noreturn]] static void ThrowMissing(int textId, const char* name, int line);
    bool QueryNumberText(const char* name, std::string& out, bool optional, int line);
    const std::string* XmlField(const char* name, bool optional, int line);

    FieldStore query_;
    FieldStore form_;
    FieldStore cookies_;
    std::map<std::string, std::string, NoCaseLess> xmlFields_;
    std::map<std::string, std::vector<std::string>, NoCaseLess> xmlLists_;
    std::vector<SettingRecord> settings_;
    bool formDecoding_ = false;
    // The body store of the request (multipart parts and uploads).
    CFilemap* body_ = nullptr;
    CSessionLog* log_ = nullptr;
    // A private copy of the URL-encoded body, which the form store points into.
    std::string formBody_;
};

class CISAPIData : public CURLDecoder {
public:
    // When Init decodes the request's body: at once, or when the request
    // controller asks for it (DecodeBody), once it knows whose request it is.
    enum class BodyDecoding { Now, Later };

    CISAPIData();

    // Clears everything and decodes the request; throws CExceptObj for a
    // malformed posted XML document and HttpStatus(400) for one with a
    // document type or an entity reference.
    // `services`: the program's parts the pages reach through the request.
    void Init(HttpResponse* response, CSessionLog* log, CFilemap* body, HttpRequest* request, CSmtpDB* db,
              Services* services = nullptr, BodyDecoding decoding = BodyDecoding::Now);
    // Decodes a POST's body into the form or posted-XML stores, once per
    // request; nothing for a body that was not read.
    void DecodeBody();
    bool IsPost() const;
    // The request's body as the client sent it (empty without one).
    std::string PostBody() const;
    // Appends URLPARAMETERS with one element per query parameter.
    void WriteUrlParameters(CXmlDocument& doc);

    const std::string& View() const { return view_; }
    bool IsXmlHttp() const { return xmlHttp_; }
    bool IsPostXml() const { return postXml_; }
    HttpRequest* Request() const { return request_; }
    HttpResponse* Response() const { return response_; }
    CSessionLog* Log() const { return log_; }
    CFilemap* Body() const { return body_; }
    CSmtpDB* Database() const { return db_; }
    Services* ProgramServices() const { return services_; }
    CXmlDocument& Document() { return doc_; }
    const std::string& MultipartDelimiter() const { return delimiter_; }
    // The caller's sessions as the controller found them (empty: no log-on).
    UserSession& User() { return user_; }
    BrowserSession& Browser() { return browser_; }
    const UserSession& User() const { return user_; }
    const BrowserSession& Browser() const { return browser_; }

    // Split points, exposed for the tests and fuzzers.
    void ParseRequest();
    void ParseMultipart();
    void ParsePostXml();

private:
    void LogLine(int level, int textId, ...);
    void ResetDocument();

    HttpRequest* request_ = nullptr;
    HttpResponse* response_ = nullptr;
    CSmtpDB* db_ = nullptr;
    Services* services_ = nullptr;
    CXmlDocument doc_;
    bool xmlHttp_ = false;
    bool postXml_ = false;
    bool bodyDecoded_ = false;
    std::string view_;
    std::string delimiter_;
    std::string cookieCopy_;
    UserSession user_;
    BrowserSession browser_;
};

// Whether a parameter's value must never reach a log (passwords, the CSRF
// token, the secret of a link to set a new password).
bool IsSecretParameter(std::string_view name);
// The query string with the values of secret parameters masked.
std::string MaskSecretParameters(std::string_view query);
