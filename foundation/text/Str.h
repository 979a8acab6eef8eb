#pragma once
// CStr: the string type of the whole system. A byte string (UTF-8 by
// convention) with printf-style formatting, numbered texts in a language,
// and a parse position for reading delimited values one at a time.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

class CStr : public std::string {
public:
    // ---- Construction (every constructor sets the parse position to 0) ----
    CStr();                 // empty, configured language
    CStr(const char* text); // null reads as empty
    CStr(const std::string& text);
    CStr(std::string&& text);
    CStr(const char16_t* utf16);                  // UTF-16 text, stored as UTF-8
    CStr(const wchar_t* wide);                    // wide text (UTF-32 here), stored as UTF-8
    CStr(const char* language, const char* text); // given language, no settings look-up
    explicit CStr(int id);                        // language text id, configured language
    CStr(const char* language, int id);           // language text id in the given language
    // Not a (pointer, length) pair: write CStr(std::string(p, n)) for that.
    CStr(const char* text, size_t length) = delete;
    CStr(const CStr&) = default;
    CStr(CStr&&) noexcept = default;
    CStr& operator=(const CStr&) = default;
    CStr& operator=(CStr&&) noexcept = default;
    // Assigning plain text replaces the text only; parse position and language stay.
    CStr& operator=(const char* text);
    CStr& operator=(const std::string& text);
    CStr& operator=(std::string&& text);
    CStr& operator=(char c);
    virtual ~CStr() = default;

    // ---- Formatting --------------------------------------------------------
    // Formats use the Windows printf dialect, translated before formatting:
    // "%I64d", "%I64u", "%I64x" take 64-bit values, "%I32d" an int, "%Iu" a
    // size_t, "%hs" a narrow and "%ws" a wide string, and "%ld", "%lu", "%lx"
    // take 32-bit values as on Windows (use "%I64d" or "%lld" for 64 bits).
    // Wide strings and characters ("%ws", "%ls", "%S", "%wc", "%lc", "%C")
    // are written as UTF-8 whatever the locale, width and precision counting
    // bytes. Everything else has its usual meaning. "%n" is refused. Any failure
    // leaves the text "Unable to format string".
    CStr& Format(const char* fmt, ...);
    CStr& FormatV(const char* fmt, va_list args);
    // Loads text id in this string's own language and formats with it.
    CStr& FormatResource(int id, ...);
    // Byte-size text: "%I64d Bytes", "%.2f KB", "%.2f MB" or "%.2f GB".
    CStr& FormatBytes(int64_t n, bool powersOf1024);
    CStr& SetInt(int n);

    // ---- Numbered texts ------------------------------------------------------
    // 700-999: the program's own table; other ids: the language file (see
    // SetLanguageTextLoader). Never fails; failure texts take the text's place.
    CStr& LoadString(int id, const char* language);
    CStr& LoadStringId(int id); // LoadString(id, own language)

    // ---- Edits (each returns *this) ------------------------------------------
    CStr& Trim();      // space, \t, \n, \v, \f, \r at both ends
    CStr& MakeLower(); // Unicode case mapping of the UTF-8 text
    CStr& MakeUpper();
    CStr& Remove(char c);
    CStr& Replace(const char* find, const char* repl); // exact bytes; empty find: no change
    CStr& HtmlEscape(bool breaks);
    CStr& EscapeJavaScript();
    CStr& AppendCharIfMissing(char c);
    CStr& PrependCharIfMissing(char c);
    CStr& KeepAfterLast(char c);
    CStr& EraseThroughChar(char c);
    CStr& RemoveTag(const char* tag);
    CStr& AppendHex16(const unsigned char* bytes); // 16 bytes -> 32 upper-case hex digits

    // ---- Reading -------------------------------------------------------------
    // Find, StartsWith and EndsWith fold only the ASCII letters A-Z.
    // (They take any text: a CStr, a standard string or a literal, without a copy.)
    int Find(std::string_view s) const; // byte position or -1
    bool StartsWith(std::string_view s) const;
    bool EndsWith(std::string_view s) const;
    int CompareNoCase(const char* s) const; // Unicode-aware case folding
    bool HasControlChars() const;
    bool IsValidEmail() const;
    bool IsValidDomain() const;

    // Token and number reading from the parse position. A double quote toggles a
    // quoted state (and is dropped); outside quotes the delimiter ends a token.
    bool NextToken(std::string& out, char delim);
    bool NextInt(int32_t& out); // ','-separated, clamped to the range
    bool NextInt64(int64_t& out);

    uint32_t GetParsePosition() const { return m_parsePos; }
    const std::string& GetLanguage() const { return m_language; }

    // ---- Process-wide seams --------------------------------------------------
    // Language of every CStr built without one. By default it is a cached value
    // ("en" until set). The settings code stores Setup/Language here whenever it
    // loads or saves that section, so building a CStr never takes the Setup
    // lock: a thread that holds the Setup write lock while saving cannot
    // deadlock on itself. An empty value means "en".
    static void SetConfiguredLanguage(std::string_view code);
    // Replaces the cached value by a function (nullptr goes back to the cache).
    // A provider must not take a lock that a CStr-building thread may hold.
    // QMSetup and QMDBTool install one that answers "" (they load no texts).
    using LanguageProvider = std::string (*)();
    static void SetConfiguredLanguageProvider(LanguageProvider provider);
    static std::string ConfiguredLanguage();

    // Texts by number outside 700-999 come from the language file through this
    // loader (language code, id) -> text. Until one is set, every such text
    // reads "Unable to load string!".
    using LanguageTextLoader = std::string (*)(const std::string& language, int id);
    static void SetLanguageTextLoader(LanguageTextLoader loader);

private:
    bool ReadNumberToken(int64_t& out, int64_t lo, int64_t hi);
    void MapCase(bool upper);

    uint32_t m_parsePos = 0;
    std::string m_language;
};

// CStr keys hash as their text.
template <>
struct std::hash<CStr> : std::hash<std::string> {};
