/*
 * Serves numbered texts from a sectioned language file and replaces "[$phrase$]" markers with
 * their translations. Each language's table is built at its first request and kept, with English
 * as the fallback. For markers, the English phrase-to-number index is joined with a language's
 * table into a direct phrase-to-translation index. Finished sets of these indexes are not changed
 * but replaced, and a version number tells each thread when to fetch the new one. The FindOrBuild
 * helpers expect lock_ to be held by their caller.
 */
#include "foundation/config/LanguageStrings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "foundation/config/EngineServices.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"

namespace {

constexpr std::size_t MaxLineBytes = 4095;
const std::string ByteOrderMark = "\xEF\xBB\xBF";

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement is not itself replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Reads the file line by line without its line ends, the way the table
// readers see it: a byte-order mark opening a line is skipped, and a line
// starting with 0xEF that is not one is passed over.
class LanguageFileReader {
public:
    explicit LanguageFileReader(std::ifstream& in) : in_(in) {}

    bool Next(std::string& line) {
        while (std::getline(in_, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The rest of an overlong line is dropped, not read as a further line.
            if (line.size() > MaxLineBytes) line.resize(MaxLineBytes);
            if (line.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0)
                line.erase(0, ByteOrderMark.size());
            else if (!line.empty() && static_cast<unsigned char>(line[0]) == 0xEF)
                continue;
            return true;
        }
        return false;
    }

    // Moves past the section line whose code begins with the language.
    bool FindSection(const std::string& language) {
        // Compares only the beginning, so "en" also finds "[en-us]", and the first match in the
        // file wins. The reader then stands just behind that line, where ReadEntries has to take
        // over.
        std::string line;
        while (Next(line)) {
            if (!line.empty() && line[0] == '[' && StringStartsWith(std::string_view(line).substr(1), language))
                return true;
        }
        return false;
    }

    // Calls entry(number, text) for each entry line up to the next section.
    template <class Entry>
    void ReadEntries(Entry entry) {
        std::string line;
        while (Next(line)) {
            if (!line.empty() && line[0] == '[') return;
            if (line.empty() || line[0] == ';') continue;
            // Only the first equals sign divides the line, so the text may contain more of them.
            std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            // Leading zeros do not matter: "001" gives 1. A name that does not start with a number
            // gives 0.
            int number = std::atoi(line.substr(0, equals).c_str());
            entry(number, Trimmed(line.substr(equals + 1)));
        }
    }

private:
    std::ifstream& in_;
};

// Folds the white space of a phrase the way templates wrap their text, so
// that an indented phrase over several lines matches its one-line English.
std::string NormalisedPhrase(std::string phrase) {
    const char* blanks = " \t\r\n\v\f";
    // Removes the indentation after each line break: "Save \r\n  now" becomes "Save \r\nnow", and
    // the steps below make it "Save now".
    for (std::size_t at = phrase.find('\n'); at != std::string::npos; at = phrase.find('\n', at + 1)) {
        std::size_t end = phrase.find_first_not_of(blanks, at + 1);
        if (end == std::string::npos) end = phrase.size();
        phrase.erase(at + 1, end - (at + 1));
    }
    // This must come before the "\n" step: " \r\n" first turns into " \n" and then into a single
    // blank, where the other order would leave two.
    ReplaceAll(phrase, " \r", " ");
    ReplaceAll(phrase, " \n", " ");
    for (char& c : phrase)
        if (c == '\n') c = ' ';
    std::string folded;
    folded.reserve(phrase.size());
    // A carriage return or tab still present is dropped, not turned into a blank.
    for (char c : phrase)
        if (c != '\r' && c != '\t') folded += c;
    return folded;
}

} // namespace

CLanguageStrings& CLanguageStrings::Instance() {
    static CLanguageStrings holder;
    return holder;
}

// Affects files opened from now on; tables already built are not read again.
void CLanguageStrings::SetFilePlaces(const std::string& templatesFolder, const std::string& installRoot) {
    CLanguageStrings& holder = Instance();
    std::lock_guard<std::mutex> guard(holder.lock_);
    holder.templatesFolder_ = templatesFolder;
    holder.installRoot_ = installRoot;
}

std::string CLanguageStrings::TemplatesFile() const {
    // Without a templates folder, both places tried by OpenLanguageFile are the same file.
    if (templatesFolder_.empty()) return RootFile();
    std::string path = templatesFolder_;
    if (path.back() != '/') path += '/';
    return path + "Languages.ini";
}

std::string CLanguageStrings::RootFile() const {
    // The process-wide root stands in when none was set here. If that is empty too, the path is
    // relative to the working directory.
    std::string root = installRoot_.empty() ? InstallRoot() : installRoot_;
    if (!root.empty() && root.back() != '/') root += '/';
    return root + "Templates/Languages.ini";
}

namespace {
bool OpenLanguageFile(std::ifstream& in, const std::string& first, const std::string& second) {
    in.open(first, std::ios::binary);
    if (!in.is_open()) in.open(second, std::ios::binary);
    return in.is_open();
}
} // namespace

// Null means that neither file could be opened; nothing is kept then, so the next request tries
// again.
const CLanguageStrings::Table* CLanguageStrings::FindOrBuildTable(const std::string& language) {
    auto found = tables_.find(language);
    if (found != tables_.end()) return &found->second;
    std::ifstream in;
    if (!OpenLanguageFile(in, TemplatesFile(), RootFile())) return nullptr;
    Table table;
    LanguageFileReader reader(in);
    if (reader.FindSection(language))
        reader.ReadEntries([&](int number, std::string text) { table.emplace(number, std::move(text)); });
    // Kept even when empty: a language without a section takes English.
    return &tables_.emplace(language, std::move(table)).first->second;
}

const CLanguageStrings::PhraseIndex* CLanguageStrings::FindOrBuildEnglishIndex() {
    // A flag is used, not a test for emptiness, so that a file without an English section is not
    // read again on each call.
    if (haveEnglishIndex_) return &englishIndex_;
    std::ifstream in;
    if (!OpenLanguageFile(in, TemplatesFile(), RootFile())) return nullptr;
    LanguageFileReader reader(in);
    if (reader.FindSection("en"))
        reader.ReadEntries([&](int number, std::string text) { englishIndex_.emplace(std::move(text), number); });
    haveEnglishIndex_ = true;
    return &englishIndex_;
}

// Tries the language, then English, then MissingText. The pointer refers to text inside the kept
// tables, which stay in place until ResetForTest clears them.
const char* CLanguageStrings::GetString(const std::string& language, int number) {
    std::lock_guard<std::mutex> guard(lock_);
    if (const Table* table = FindOrBuildTable(language)) {
        auto text = table->find(number);
        if (text != table->end()) return text->second.c_str();
    }
    if (const Table* english = FindOrBuildTable("en")) {
        auto text = english->find(number);
        if (text != english->end()) return text->second.c_str();
    }
    return MissingText;
}

bool CLanguageStrings::GetTable(const std::string& language, Table& table) {
    std::lock_guard<std::mutex> guard(lock_);
    const Table* found = FindOrBuildTable(language);
    if (!found) return false;
    // The caller gets a copy and can use it without the lock.
    table = *found;
    return true;
}

bool CLanguageStrings::GetEnglishIndex(PhraseIndex& index) {
    std::lock_guard<std::mutex> guard(lock_);
    const PhraseIndex* found = FindOrBuildEnglishIndex();
    if (!found) return false;
    index = *found;
    return true;
}

void CLanguageStrings::GetLanguageList(LanguageList& list) {
    std::lock_guard<std::mutex> guard(lock_);
    // An empty list is not remembered as a result, so the file is tried again at the next call.
    if (languages_.empty()) {
        // Read in pieces of at most 31 bytes, each judged by itself.
        if (std::FILE* file = std::fopen(TemplatesFile().c_str(), "rb")) {
            // Room for 31 bytes and the closing zero, so a "001=" line yields at most 27 bytes of
            // text.
            char piece[32];
            std::string section;
            bool first = true;
            while (std::fgets(piece, sizeof piece, file)) {
                std::string text(piece);
                if (first && text.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0)
                    text.erase(0, ByteOrderMark.size());
                first = false;
                if (!text.empty() && text.back() == '\n') text.pop_back();
                if (!text.empty() && text.back() == '\r') text.pop_back();
                if (!text.empty() && text[0] == '[') {
                    // At most 15 bytes of the name are kept. "[en]" first gives "en]", and cutting
                    // at the bracket leaves "en".
                    section = text.substr(1, 15);
                    std::size_t close = section.find(']');
                    if (close != std::string::npos) section.resize(close);
                } else if (text.compare(0, 3, "001") == 0) {
                    std::size_t equals = text.find('=');
                    if (equals != std::string::npos) languages_.emplace(section, Trimmed(text.substr(equals + 1)));
                }
            }
            std::fclose(file);
        }
    }
    list = languages_;
}

std::shared_ptr<const CLanguageStrings::MarkerIndexes> CLanguageStrings::AddMarkerIndex(const std::string& language) {
    std::lock_guard<std::mutex> guard(lock_);
    // Checked again under the lock, as another thread may have added the language since the caller
    // looked.
    if (markerIndexes_ && markerIndexes_->count(language)) return markerIndexes_;
    const PhraseIndex* english = FindOrBuildEnglishIndex();
    const Table* translations = FindOrBuildTable(language);
    if (!english || !translations) return markerIndexes_; // no file (yet): nothing kept
    auto index = std::make_shared<MarkerIndex>();
    // Joins the two by number: if "Yes" has number 12 and the language's text 12 is "Ja", the
    // index maps "Yes" to "Ja". Phrases without a translation are left out.
    for (const auto& [phrase, number] : *english) {
        auto translated = translations->find(number);
        if (translated != translations->end()) index->emplace(phrase, translated->second);
    }
    // Works on a copy, because other threads read the published set without a lock. The indexes of
    // the other languages are shared, not copied.
    auto indexes =
        markerIndexes_ ? std::make_shared<MarkerIndexes>(*markerIndexes_) : std::make_shared<MarkerIndexes>();
    indexes->emplace(language, std::move(index));
    markerIndexes_ = std::move(indexes);
    // Raised after the new set is in place, so a thread that sees the new number and then takes
    // the lock finds that set.
    markerIndexesVersion_.fetch_add(1, std::memory_order_release);
    return markerIndexes_;
}

// The result refers into the set this thread holds, so use it before the thread's next call, which
// may exchange the set.
const CLanguageStrings::MarkerIndex& CLanguageStrings::MarkerIndexFor(const std::string& language) {
    // Each thread keeps the set it saw last; it is reread only after a
    // language was added, so lookups share no lock and copy nothing.
    struct Seen {
        std::uint64_t version = 0;
        std::shared_ptr<const MarkerIndexes> indexes;
    };
    thread_local Seen seen;
    const std::uint64_t version = markerIndexesVersion_.load(std::memory_order_acquire);
    if (seen.version != version) {
        std::lock_guard<std::mutex> guard(lock_);
        seen.indexes = markerIndexes_;
        // The number was read before the lock was taken. If a language came in between, the set is
        // newer than its number, which costs one more reread and loses nothing.
        seen.version = version;
    }
    if (seen.indexes) {
        auto found = seen.indexes->find(language);
        if (found != seen.indexes->end()) return *found->second;
    }
    seen.indexes = AddMarkerIndex(language);
    seen.version = 0; // read again next time: another language may have come meanwhile
    static const MarkerIndex none;
    if (!seen.indexes) return none;
    auto found = seen.indexes->find(language);
    // The empty index serves a language whose index could not be built, so its phrases stay in
    // English.
    return found != seen.indexes->end() ? *found->second : none;
}

// Copies the text between markers and puts each translation in place. In "A [$Yes$] B" open is 2
// and close is 7, so the phrase is the 3 characters from 4 and copying resumes at 9.
void CLanguageStrings::TranslateMarkers(std::string& text, const std::string& language) {
    // Any language code starting with "en" needs no lookup, as the phrases are English already.
    if (StringStartsWith(language, "en")) {
        RemoveMarkers(text);
        return;
    }
    const MarkerIndex* index = nullptr; // looked up at the first marker
    std::string result;
    std::size_t done = 0;
    for (;;) {
        std::size_t open = text.find("[$", done);
        if (open == std::string::npos) break;
        std::size_t close = text.find("$]", open + 2);
        // An opening mark without a closing one ends the search; it stays in the text with all
        // that follows.
        if (close == std::string::npos) break;
        if (!index) {
            index = &MarkerIndexFor(language);
            // Reserves half as much again, since translations may be longer than the English.
            result.reserve(text.size() + text.size() / 2);
        }
        std::string_view phrase(text.data() + open + 2, close - open - 2);
        // Declared outside the test because phrase may point into it until the lookup and the
        // copying are done.
        std::string folded;
        // Phrases on one line without tabs skip the folding and are looked up without a copy.
        if (phrase.find_first_of("\r\n\t") != std::string_view::npos) {
            folded = NormalisedPhrase(std::string(phrase));
            phrase = folded;
        }
        result.append(text, done, open - done);
        auto translated = index->find(phrase);
        if (translated != index->end())
            result += translated->second;
        else
            result += phrase;
        done = close + 2;
    }
    if (!index) return; // no marker
    result.append(text, done, std::string::npos);
    text.swap(result);
}

void CLanguageStrings::ResetForTest() {
    std::lock_guard<std::mutex> guard(lock_);
    tables_.clear();
    englishIndex_.clear();
    haveEnglishIndex_ = false;
    languages_.clear();
    markerIndexes_.reset();
    // The new number makes each thread let go of its old set at its next lookup.
    markerIndexesVersion_.fetch_add(1, std::memory_order_release);
}

void GetLanguageList(CLanguageStrings::LanguageList& list) { CLanguageStrings::Instance().GetLanguageList(list); }

// Takes out the two marks in separate passes, so an unpaired one goes too, unlike in
// TranslateMarkers. "[$Yes$]" becomes "Yes$]" and then "Yes".
void RemoveMarkers(std::string& text) {
    for (const char* marker : {"[$", "$]"}) {
        std::string result;
        result.reserve(text.size());
        std::size_t done = 0;
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, done)) {
            result.append(text, done, at - done);
            done = at + 2;
        }
        result.append(text, done, std::string::npos);
        text.swap(result);
    }
}

namespace {
std::string LoadLanguageText(const std::string& language, int id) {
    // The text is copied into the returned string, so the result does not point into the tables.
    return CLanguageStrings::Instance().GetString(language, id);
}
} // namespace

void RegisterLanguageTextLoader() { CStr::SetLanguageTextLoader(&LoadLanguageText); }
