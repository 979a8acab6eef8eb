#pragma once
// Numbered texts for people, per language, read from "Languages.ini" in the
// templates folder: one section per language code, lines "number=text".
// A text missing in the caller's language comes from English ("en"). The
// same file translates the English phrases that templates carry between
// "[$" and "$]".
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class CLanguageStrings {
public:
    using Table = std::map<int, std::string>;
    using PhraseIndex = std::map<std::string, int>;
    using LanguageList = std::map<std::string, std::string>;

    static constexpr const char* MissingText = "Unable to load string!";

    static CLanguageStrings& Instance();

    // Where the file is looked for: the templates folder first, then
    // "Templates/Languages.ini" under the installation root. An empty
    // templates folder means the installation root's "Templates/"; an empty
    // root the engine's installation root.
    // Tables already built stay as they are.
    static void SetFilePlaces(const std::string& templatesFolder, const std::string& installRoot);

    // The number's text in that language, else in English, else MissingText.
    // The text lives as long as the process.
    const char* GetString(const std::string& language, int number);

    // False when the language file cannot be opened. Tables are built once and
    // kept; the copy out is the caller's.
    bool GetTable(const std::string& language, Table& table);
    bool GetEnglishIndex(PhraseIndex& index);
    // Language code -> display name (text 001 of each section).
    void GetLanguageList(LanguageList& list);

    // Rewrites every "[$phrase$]" for a language: English only loses the
    // markers; other languages get the phrase's translation when the file has
    // one, else the phrase in English with its white space folded. Each
    // language's phrases are indexed once; pages look them up without a lock.
    void TranslateMarkers(std::string& text, const std::string& language);

    // Forgets every table (for tests that swap the language file).
    void ResetForTest();

private:
    struct PhraseHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view phrase) const { return std::hash<std::string_view>()(phrase); }
    };
    // English phrase -> its translation in one language (phrases without one
    // are left out).
    using MarkerIndex = std::unordered_map<std::string, std::string, PhraseHash, std::equal_to<>>;
    // Language -> its marker index. A published set is never changed: a new
    // language is added to a copy, which replaces it.
    using MarkerIndexes = std::map<std::string, std::shared_ptr<const MarkerIndex>, std::less<>>;

    CLanguageStrings() = default;

    const Table* FindOrBuildTable(const std::string& language); // lock held
    const PhraseIndex* FindOrBuildEnglishIndex();               // lock held
    // The language's marker index; valid until this thread's next call.
    const MarkerIndex& MarkerIndexFor(const std::string& language);
    std::shared_ptr<const MarkerIndexes> AddMarkerIndex(const std::string& language);
    std::string TemplatesFile() const;
    std::string RootFile() const;

    std::mutex lock_;
    std::map<std::string, Table> tables_;
    bool haveEnglishIndex_ = false;
    PhraseIndex englishIndex_;
    LanguageList languages_;
    std::string templatesFolder_;
    std::string installRoot_;
    std::shared_ptr<const MarkerIndexes> markerIndexes_; // lock held to read or replace
    // Counts replacements of markerIndexes_: a thread rereads it (under the
    // lock) only after one.
    std::atomic<std::uint64_t> markerIndexesVersion_{1};
};

// Makes CStr take its numbered texts outside 700-999 from the holder. The log
// thread does this when it is built; programs without one call it at start.
void RegisterLanguageTextLoader();

// The same rules for the process-wide holder.
void GetLanguageList(CLanguageStrings::LanguageList& list);
// Deletes every "[$" and every "$]".
void RemoveMarkers(std::string& text);
