#pragma once
// The install survey: the facts an installer collected in a small INI-style
// file, sent as one XML document "InstallSurvey" to the survey service. It
// goes only to the address of the configuration file (SurveyURL), only over
// HTTPS; without that setting nothing is sent.
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace qmsetup {

// Configuration settings (section [Quillmere]).
inline constexpr const char* kSurveyUrlSetting = "SurveyURL";
// The text both this library and the survey service append to the hash
// input, so that the service recognises documents made here.
inline constexpr const char* kSurveyHashTextSetting = "SurveyHashText";
extern const char* const kDefaultSurveyHashText;

// Limits of the survey file and of what is sent.
inline constexpr size_t kSurveyLineLimit = 511;
inline constexpr size_t kSurveyDocumentLimit = 5012;
// The error texts written into the installer's buffer are cut to fit this
// many bytes, the terminating zero included; the buffer must hold as many.
inline constexpr size_t kSurveyErrorBufferSize = 256;

// "%04d-%02d-%02dT%02d:%02d:%02dZ" of a moment, in UTC.
std::string SurveyInstallDate(std::time_t moment);

struct SurveyDocument {
    std::string xml;
    std::string hash; // 32 lower-case hexadecimal digits
};

// Builds the document from the survey file's text: one element per line
// "name=value" (split at the first "="; empty lines and "[section]" lines skipped, reading ends at a
// line longer than kSurveyLineLimit), then InstallDate and Hash. False with
// the reason in error for a name that cannot be an XML element name and for
// a document or hash input beyond kSurveyDocumentLimit.
bool BuildSurveyDocument(const std::string& surveyText, const std::string& installDate, const std::string& hashText,
                         SurveyDocument& document, std::string& error);

// Where and how the document goes; tests point caFile at their own
// certificate authority.
struct SurveyTransport {
    std::string caFile;
    long connectTimeoutSeconds = 30;
    long timeoutSeconds = 120;
};

// POSTs the document (Content-Type: text/xml) to the HTTPS address. The
// response body; empty with the reason in error on failure, an empty
// response or an answer outside 2xx.
std::optional<std::string> PostSurveyXml(const std::string& url, const std::string& document, std::string& error,
                                         const SurveyTransport& transport = {});

struct SurveyResult {
    std::string error;    // "" when nothing went wrong
    bool counted = false; // whether the export's result reports the error
    bool sent = false;
};

// The whole survey. address: the address the installer means; it must be
// empty or the configured one. A survey file that cannot be opened gives
// its error text without counting it, as the installers expect.
SurveyResult RunInstallSurvey(const std::string& address, const std::string& surveyFile, std::time_t now,
                              const SurveyTransport& transport = {});

} // namespace qmsetup
