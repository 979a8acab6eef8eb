/*
 * Turns page XML into UTF-8 text by running it through a stylesheet with libxml2 and libxslt.
 * Transform drives the rest: it translates and compiles the stylesheet, cleans and parses the
 * data, applies one to the other under security preferences, then serialises the result and
 * translates it once more. Library messages gather in a per-thread buffer, which Transform empties
 * before compiling and again before applying, so each error text belongs to its own step. Paths
 * are shortened in template errors before they are thrown.
 */
#include "services/XSLTranslator.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/xml/XmlDocumentText.h"
#include "platform/AtomicFile.h"

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {
constexpr const char* kXSLTranslatorSource = "XSLTranslator.cpp";
// Without XML_PARSE_NOENT and XML_PARSE_DTDLOAD, entities are not substituted and external DTDs
// are not loaded. XML_PARSE_HUGE lifts the parser's built-in size limits for large pages.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOWARNING;

// libxslt's generic error hook is process-wide: each thread collects its
// own messages here.
thread_local std::string t_errors;

// The libraries may report one message in several calls, so the pieces are appended. Each is cut
// to 1023 characters, and the limit is tested before appending: the buffer can grow to 4095 + 1023
// = 5118 bytes, then takes no more.
void CollectError(void*, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (t_errors.size() < 4096) t_errors += buffer;
}

void InitialiseOnce() {
    static std::once_flag once;
    // The registrations change process-wide state, so concurrent constructors wait here until the
    // first has finished.
    std::call_once(once, [] {
        xmlInitParser();
        exsltRegisterAll();
        xsltSetGenericErrorFunc(nullptr, CollectError);
    });
}

// Per thread: libxml2 keeps its error hooks in thread-local state.
void RouteErrorsOfThisThread() {
    thread_local bool done = false;
    if (done) return;
    xmlSetGenericErrorFunc(nullptr, CollectError);
    done = true;
}

[[noreturn]] void Throw(const CStr& message, int line) { throw CExceptObj(message, kXSLTranslatorSource, line); }

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The closing slash makes prefix tests exact: "/srv/Templates/" does not match
// "/srv/TemplatesOld/a.xsl".
std::string TemplatesRoot() {
    std::string root = GlobalSettings("Directories").GetString("Templates");
    if (!root.empty() && root.back() != '/') root += '/';
    return root;
}

// libxml2 and libxslt name the files they read by their paths: a message
// keeps only the part under the Templates folder (or the stylesheet's own).
std::string WithoutFolders(std::string text, const std::string& stylesheetPath) {
    // The root goes first so that subfolders survive: with root "/q/Templates/",
    // "/q/Templates/skin/a.xsl" becomes "skin/a.xsl". Removing the stylesheet's own folder first
    // would leave just "a.xsl".
    for (const std::string& folder : {TemplatesRoot(), FolderOf(stylesheetPath)}) {
        // An empty folder would be found at 0 forever and the loop would not end; "/" would strip
        // every slash from the message.
        if (folder.size() < 2) continue;
        for (size_t at; (at = text.find(folder)) != std::string::npos;) text.erase(at, folder.size());
    }
    return text;
}

[[noreturn]] void ThrowTemplateError(const CStr& message, const std::string& stylesheetPath, int line) {
    throw CTemplateError(CStr(WithoutFolders(message, stylesheetPath)), kXSLTranslatorSource, line);
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Text 1256 with the parser's last error, or 1572 when it reports none.
CStr ParseErrorText(xmlParserCtxtPtr context, const std::string& what) {
    // For parser errors libxml2 keeps the column in int2 and extra text, if any, in str1.
    const xmlError* error = context ? xmlCtxtGetLastError(context) : nullptr;
    CStr message;
    if (error && error->code != XML_ERR_OK) {
        const std::string reason = Trimmed(error->message ? error->message : "");
        const std::string source = error->str1 ? error->str1 : "";
        message.FormatResource(1256, what.c_str(), reason.c_str(), error->line, error->int2, source.c_str());
        return message;
    }
    message.LoadStringId(1572);
    return message;
}

struct DocFree {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct StyleFree {
    void operator()(xsltStylesheetPtr style) const { xsltFreeStylesheet(style); }
};
struct ContextFree {
    void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};
struct TransformFree {
    void operator()(xsltTransformContextPtr context) const { xsltFreeTransformContext(context); }
};
struct PrefsFree {
    void operator()(xsltSecurityPrefsPtr prefs) const { xsltFreeSecurityPrefs(prefs); }
};

xsltSecurityPrefsPtr NewPrefs() {
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    return prefs;
}

std::string CutForMessage(const std::string& text) { return text.size() > 512 ? text.substr(0, 512) + "..." : text; }

// Gives the byte length of the valid UTF-8 character at p, or 0 when there is none. The caller
// must have at least one byte left. Lead bytes C0 and C1 could only begin overlong forms, and
// those above F4 lie beyond Unicode.
size_t Utf8Length(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t min;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, min = 0x10000;
    else
        return 0;
    if (left < n) return 0;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 82 AC gives 2, then 0x82, then 0x20AC.
    uint32_t cp = c & (0x3F >> (n - 1));
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or too large values: E0 80
    // 80 decodes to 0, ED A0 80 to D800, F4 90 80 80 to 110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
} // namespace

CXSLTranslator::CXSLTranslator() { InitialiseOnce(); }

std::string CXSLTranslator::CleanXmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = p[i];
        if (c < 0x20) {
            out += (c == '\t' || c == '\n' || c == '\r') ? char(c) : '?';
            ++i;
            continue;
        }
        const size_t n = Utf8Length(p + i, text.size() - i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte lets the scan find the next good character: E2 82 41 gives
            // two U+FFFD and then "A", not one mark that swallows the letter.
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

void CXSLTranslator::TranslateMarkers(std::string& text, const std::string& language) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (;;) {
        const size_t open = text.find("[$", at);
        // Starting after "[$" keeps the "$" of "[$]" from serving as both opening and closing
        // mark. An opening without a closing ends the loop, and the rest is copied as it stands.
        const size_t close = open == std::string::npos ? open : text.find("$]", open + 2);
        if (close == std::string::npos) break;
        out.append(text, at, open - at);
        // The phrase is handed over with its marks and rewritten in place. In "a[$Yes$]b" open is
        // 1 and close is 6: phrase is "[$Yes$]", original "Yes", and the scan goes on at 8.
        std::string phrase = text.substr(open, close + 2 - open);
        CLanguageStrings::Instance().TranslateMarkers(phrase, language);
        const std::string original = text.substr(open + 2, close - open - 2);
        // The English phrase stands in the source as written; a translation
        // comes from the language file and may hold any character.
        if (phrase == original)
            out += phrase;
        else
            XmlEscapeAppend(out, phrase, kXmlEscapeQuotes);
        // The search continues in the source text, so a translation that itself contains marks is
        // not translated again in this pass.
        at = close + 2;
    }
    out.append(text, at, std::string::npos);
    text.swap(out);
}

std::string CXSLTranslator::TemplateName(const std::string& stylesheetPath) {
    const std::string root = TemplatesRoot();
    // A root of "/" or an empty one is not taken as a Templates folder; the name is then the bare
    // file name.
    if (root.size() > 1 && stylesheetPath.compare(0, root.size(), root) == 0) return stylesheetPath.substr(root.size());
    return stylesheetPath.substr(FolderOf(stylesheetPath).size());
}

// The caller's out is assigned only once the result has been serialised, so a failure in reading,
// parsing or applying leaves it as it was.
void CXSLTranslator::Transform(const std::string& stylesheetPath, const std::string& language,
                               const std::string& xmlText, std::string& out) {
    RouteErrorsOfThisThread();
    // Threads are reused, and messages of an earlier transform would otherwise appear in this
    // one's errors.
    t_errors.clear();
    const std::string name = TemplateName(stylesheetPath);

    // The stylesheet, translated in memory.
    std::string styleText;
    if (!qm::ReadWholeFile(stylesheetPath, styleText)) {
        CStr message;
        message.FormatResource(1317, name.c_str());
        ThrowTemplateError(message, stylesheetPath, 334);
    }
    TranslateMarkers(styleText, language);

    std::unique_ptr<xmlParserCtxt, ContextFree> styleContext(xmlNewParserCtxt());
    if (!styleContext) Throw(CStr().LoadStringId(1502), 289);
    std::unique_ptr<xmlDoc, DocFree> styleDoc(xmlCtxtReadMemory(
        styleContext.get(), styleText.data(), int(styleText.size()), stylesheetPath.c_str(), nullptr, kParseOptions));
    if (!styleDoc) {
        CStr what;
        what.FormatResource(1317, name.c_str());
        ThrowTemplateError(ParseErrorText(styleContext.get(), what.c_str()), stylesheetPath, 334);
    }
    // libxslt takes the document over only on success. On failure styleDoc still frees it; after
    // success the release below prevents a second free.
    std::unique_ptr<xsltStylesheet, StyleFree> style(xsltParseStylesheetDoc(styleDoc.get()));
    if (!style) ThrowTemplateError(CStr().FormatResource(1255, (name + ": " + Trimmed(t_errors)).c_str()),
                                   stylesheetPath, 257);
    styleDoc.release(); // owned by the stylesheet now

    // The page XML: no network, DTD or entity expansion.
    const std::string clean = CleanXmlText(xmlText);
    std::unique_ptr<xmlParserCtxt, ContextFree> dataContext(xmlNewParserCtxt());
    if (!dataContext) Throw(CStr().LoadStringId(1502), 289);
    std::unique_ptr<xmlDoc, DocFree> data(
        xmlCtxtReadMemory(dataContext.get(), clean.data(), int(clean.size()), "page.xml", "UTF-8", kParseOptions));
    if (!data) {
        CStr what;
        what.FormatResource(1316, CutForMessage(clean).c_str());
        // Bad page data is no fault of the template, so this is a plain CExceptObj and not a
        // CTemplateError.
        Throw(ParseErrorText(dataContext.get(), what.c_str()), 334);
    }

    std::unique_ptr<xsltSecurityPrefs, PrefsFree> prefs(NewPrefs());
    // Declared after style, data and prefs, so it is destroyed before them; it points to all
    // three.
    std::unique_ptr<xsltTransformContext, TransformFree> context(xsltNewTransformContext(style.get(), data.get()));
    if (!context || xsltSetCtxtSecurityPrefs(prefs.get(), context.get()) != 0) Throw(CStr().LoadStringId(1544), 257);
    xsltSetTransformErrorFunc(context.get(), nullptr, CollectError);
    // Drops warnings left from compiling, so that only messages of the run are reported.
    t_errors.clear();
    std::unique_ptr<xmlDoc, DocFree> result(
        xsltApplyStylesheetUser(style.get(), data.get(), nullptr, nullptr, nullptr, context.get()));
    // A result can exist although the run failed or was stopped, for example by xsl:message with
    // terminate="yes", so the state is checked too.
    if (!result || context->state != XSLT_STATE_OK) {
        const std::string errors = Trimmed(t_errors);
        ThrowTemplateError(CStr().FormatResource(1255, (errors.empty() ? name : name + ": " + errors).c_str()),
                           stylesheetPath, 257);
    }

    // Whatever the stylesheet asks for, the answer is UTF-8.
    xmlFree(const_cast<xmlChar*>(style->encoding));
    // The serialiser reads the encoding from the stylesheet, and the stylesheet frees this string
    // later, hence a copy from libxml2's own allocator.
    style->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
    xmlChar* bytes = nullptr;
    int length = 0;
    if (xsltSaveResultToString(&bytes, &length, result.get(), style.get()) != 0) {
        xmlFree(bytes);
        Throw(CStr().LoadStringId(1544), 257);
    }
    // An empty result may come back as a null pointer with length 0.
    out.assign(bytes ? reinterpret_cast<const char*>(bytes) : "", size_t(length));
    xmlFree(bytes);
    TranslateMarkers(out, language);
}
