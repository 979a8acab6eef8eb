/*
 * Answers the attach and body tests of a sieve rule against the loaded message. The attach test
 * compares file name extensions, while the body test searches the raw message or its typed parts
 * and then text extracted from attachments. That extraction is one pass shared by the body tests
 * of a run: it works off a stack of items kept in the screening state, archives push their entries
 * back onto that stack, and tests that hit are remembered in walk.matched for later questions. The
 * extractor and the test chain are set for the duration of the pass, and archive expansion does
 * nothing without them.
 */
#include "screening/ContentChecks.h"

#include "foundation/files/MimeLookup.h"
#include "foundation/mail/MimeMessage.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/UniqueFd.h"
#include "screening/content/ArchiveExpand.h"
#include "screening/content/TextExtraction.h"
#include "screening/sieve/SieveInterpreter.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

namespace {

// Resource ids. The three labels say where a match was found and go through FormatText; the others
// become notes through LogContentText.
constexpr int kTextAttachMatch = 1036;
constexpr int kTextKeyMatched = 1273;
constexpr int kTextAttachLoadFailed = 1415;
constexpr int kTextBodyLoadFailed = 1417;
constexpr int kTextContentMatched = 1697;
constexpr int kTextBodyPartLabel = 1722;
constexpr int kTextAttachmentLabel = 1723;
constexpr int kTextExtractedLabel = 1724;
constexpr int kTextWriteFailed = 1728;
constexpr int kTextReadFailed = 1729;
constexpr int kTextTooDeep = 1730;
constexpr int kTextTooManyFiles = 1731;
constexpr int kTextFileTooLarge = 1732;
constexpr int kTextByteLimit = 1733;
constexpr int kTextRegexLimit = 1739;

// The extensions whose text the extraction can read.
constexpr const char* kExtractableExtensions[] = {
    "docx", "docm", "doc",  "xlsx", "xlsb", "xlsm", "xls", "pptx", "pptm", "ppt", "pdf",  "rtf",
    "wri",  "htm",  "html", "xml",  "bat",  "faq",  "ini", "log",  "sig",  "txt", "text",
};

bool IsExtractable(const std::string& extension) {
    return std::any_of(std::begin(kExtractableExtensions), std::end(kExtractableExtensions),
                       [&](const char* known) { return StringEquals(extension, known); });
}

// Raw searches the message bytes as they stand, Content the parts whose type the test lists, Text
// the parts with main type "text".
enum class Transform { Raw, Content, Text };

// The last of the tags raw, content and text; text when none is written.
// For an attachment item the text tag does not count (`textTag` false).
Transform TransformOf(const SieveTest& test, bool textTag = true) {
    Transform transform = Transform::Text;
    // A later tag overwrites an earlier one. The tags content, text give Text for body parts, but
    // stay Content for an attachment item, where the text tag is skipped.
    for (const int tag : test.args.tags) {
        if (tag == SieveTagRaw) transform = Transform::Raw;
        if (tag == SieveTagContent) transform = Transform::Content;
        if (tag == SieveTagText && textTag) transform = Transform::Text;
    }
    return transform;
}

std::string FormatText(int textId, const std::string& argument) {
    CStr text;
    text.FormatResource(textId, argument.c_str());
    return text;
}

// Clearing the path makes a second call on the same item do nothing, which matters because both
// the pass loop and its cleanup remove files.
void RemoveFile(std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
}

} // namespace

void ContentChecks::LogContentText(int level, int textId, const std::string& first, const std::string& second) {
    CStr text;
    text.FormatResource(textId, first.c_str(), second.c_str());
    Note(text, level);
}

// Takes the first key as a comma-separated list of extensions. The search goes on after a hit, so
// further matching attachments get their notes too.
bool ContentChecks::TestAttach(const SieveTest& test) {
    if (test.arg1.empty() || test.arg1.front().empty()) return false;
    CMimeMessage* message = context_.LoadedMessage();
    if (!message) {
        LogContentText(4, kTextAttachLoadFailed, {});
        return false;
    }
    std::vector<std::string> words;
    const std::string& list = test.arg1.front();
    // For "exe, scr" the first round finds the comma at 3 and takes "exe"; the second starts at 4,
    // finds no comma, takes the rest " scr", trims its blank and ends the loop.
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        CStr word(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        words.push_back(word.Trim());
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    bool matched = false;
    const int count = message->AttachmentCount();
    for (int i = 0; i < count; ++i) {
        const std::string name = message->AttachmentFileName(i);
        // The last dot decides, so "report.pdf.exe" counts as exe. A name without a dot has no
        // extension to compare.
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string extension = name.substr(dot + 1);
        for (const std::string& word : words) {
            // A doubled or trailing comma leaves an empty word. Without this check it would match
            // a file name that ends in a dot.
            if (word.empty() || ::strcasecmp(extension.c_str(), word.c_str()) != 0) continue;
            LogContentText(2, kTextAttachMatch, name);
            matched = true;
        }
    }
    return matched;
}

// Tries the keys in order and stops at the first hit, so one note names the key and the place it
// was found.
bool ContentChecks::MatchBodyText(const std::string& label, const std::string& text, const SieveTest& test) {
    const SieveTestArgs& args = test.args;
    for (size_t i = 0; i < test.arg1.size(); ++i) {
        const std::string& key = test.arg1[i];
        // An empty first key accepts whatever text there is, even an empty one. An empty key
        // further down the list gets no such treatment and goes through the comparison.
        bool matched = i == 0 && key.empty();
        if (!matched) {
            matched =
                SieveMatch(args.matchType, text.size(), args.comparator, args.relation, key.c_str(), text.c_str());
            // A regular expression that ran into its limit looks like a plain miss, so the note
            // tells the two apart. The query takes no key and therefore has to follow directly on
            // the match it asks about.
            if (!matched && args.matchType == SieveTagRegex && args.comparator != SieveCompNumeric &&
                SieveRegexLimitReached())
                LogContentText(4, kTextRegexLimit, key);
        }
        if (matched) {
            LogContentText(2, kTextKeyMatched, key, label);
            return true;
        }
    }
    return false;
}

bool ContentChecks::TestBody(const SieveTest& test) {
    const Transform transform = TransformOf(test);
    // Without a key there is nothing to compare, and the test fails before the message is even
    // asked for.
    if (test.arg1.empty()) return false;
    CMimeMessage* message = context_.LoadedMessage();
    if (!message) {
        LogContentText(4, kTextBodyLoadFailed, {});
        return false;
    }
    switch (transform) {
        case Transform::Raw:
            // This transform ends here: it starts no attachment pass, since the encoded
            // attachments are searched as part of the message bytes.
            return MatchBodyText("raw text", message->ToBytes(), test);
        case Transform::Content:
            return MatchBodyParts(test, test.args.contentTypes);
        case Transform::Text:
        default:
            // The type "text" has no slash, so it covers text/plain and text/html alike.
            return MatchBodyParts(test, SieveStringList{"text"});
    }
}

// Works from cheap to costly: body alternatives, then the text of attachments, then the extraction
// pass. A hit in the first two returns at once and leaves the pass for a later test to start.
bool ContentChecks::MatchBodyParts(const SieveTest& test, const SieveStringList& contentTypes) {
    CMimeMessage* message = context_.LoadedMessage();
    if (!message) return false;
    const auto listed = [&](const std::string& type) {
        return std::any_of(contentTypes.begin(), contentTypes.end(),
                           [&](const std::string& pattern) { return MatchContentType(pattern, type); });
    };
    const int alternatives = message->BodyAlternativeCount();
    // An alternative without a type is accepted unlisted below, so an empty type list has to be
    // caught in the loop condition or it would let that alternative through.
    for (int i = 0; i < alternatives && !contentTypes.empty(); ++i) {
        const std::string type = message->BodyAlternativeType(i);
        if (!type.empty() && !listed(type)) continue;
        std::string text;
        if (message->BodyAlternativeText(i, text) && MatchBodyText(FormatText(kTextBodyPartLabel, type), text, test))
            return true;
    }
    const int attachments = message->AttachmentCount();
    for (int i = 0; i < attachments; ++i) {
        const std::string type = message->AttachmentContentType(i);
        if (!listed(type)) continue;
        std::string text;
        if (message->AttachmentText(i, text) && MatchBodyText(FormatText(kTextAttachmentLabel, type), text, test))
            return true;
    }
    return MatchAttachmentTexts(test);
}

void ContentChecks::DropCurrentItemFile() { RemoveFile(state_.content.attachmentWalk.current.path); }

bool ContentChecks::MatchAttachmentTexts(const SieveTest& test) {
    CMimeMessage* message = context_.LoadedMessage();
    // This return comes before the evaluated bit is set, so a message without attachments leaves
    // the pass unmarked.
    if (!message || message->AttachmentCount() == 0) return false;
    AttachmentWalkState& walk = state_.content.attachmentWalk;
    // Verdicts are keyed by the address of the test, so the SieveTest objects must stay in place
    // between the pass and later questions. A test that was not in the chain when the pass ran
    // gets false.
    if (state_.EvaluatedBits.Has(ScreenCheck::AttachmentPass)) return walk.matched.count(&test) != 0;
    // Set before the work begins, so a pass that finds nothing or skips items is still not
    // repeated.
    state_.EvaluatedBits.Set(ScreenCheck::AttachmentPass);
    walk.matched.clear();
    walk.itemsCounted = 0;
    walk.bytesCounted = 0;

    // Outside a DATA run the asked test is the whole chain; inside one it
    // is part of it.
    const BodyTestChain* runChain = context_.BodyTests();
    passChain_ = runChain ? *runChain : BodyTestChain{};
    // The asked test must be in the chain, because EvaluateItemText records verdicts for chain
    // members and the answer below is read from those.
    if (std::find(passChain_.begin(), passChain_.end(), &test) == passChain_.end()) passChain_.push_back(&test);
    // Declared ahead of the cleanup object and so destroyed after it: extraction_ is null again
    // before the extractor it points to goes away.
    CTextExtraction extraction;
    extraction_ = &extraction;
    // Every temporary file goes, whichever way the pass ends.
    struct Cleanup {
        ContentChecks& check;
        ~Cleanup() {
            AttachmentWalkState& w = check.state_.content.attachmentWalk;
            check.DropCurrentItemFile();
            // Items still waiting on the stack own files as well, namely archive entries already
            // copied out but not yet judged.
            for (AttachmentWorkItem& item : w.stack) RemoveFile(item.path);
            w.stack.clear();
            check.extraction_ = nullptr;
            check.passChain_.clear();
        }
    } cleanup{*this};

    walk.stack.clear();
    const int count = message->AttachmentCount();
    for (int i = 0; i < count; ++i) {
        AttachmentWorkItem item;
        item.messageAttachment = true;
        item.attachmentIndex = i;
        item.size = message->AttachmentSize(i);
        item.name = message->AttachmentFileName(i);
        item.contentType = message->AttachmentContentType(i);
        // Attachments go on the stack without their data, which is fetched when the item is taken
        // off. The stack is worked from the back, so the last attachment comes first and the
        // entries of an archive are dealt with before the attachments below it.
        walk.stack.push_back(std::move(item));
    }
    // An empty current item means the first drop in the loop finds no path to remove.
    walk.current = AttachmentWorkItem();

    bool answer = false;
    while (!walk.stack.empty()) {
        // The file of the previous item goes before its path is overwritten. Doing this at the top
        // covers every continue in the loop body.
        DropCurrentItemFile();
        walk.current = std::move(walk.stack.back());
        walk.stack.pop_back();
        AttachmentWorkItem& item = walk.current;
        const std::string extension = ItemExtension(item.name);
        if (extension.empty()) continue;
        const std::string type =
            item.contentType.empty() ? CMimeLookup::Instance().GetType(extension) : item.contentType;
        const bool candidate = IsAttachmentCandidate(extension, type, passChain_);
        const bool zip = extension == "zip", rar = extension == "rar";

        if (item.messageAttachment) {
            // Plain attachments count against the limits here, whereas an attached zip or rar is
            // let through and its entries are counted instead. The comparisons exclude the limit
            // itself: with a byte limit of 100 and 60 counted, 40 more bytes are refused and 39
            // are taken.
            if (candidate && !zip && !rar) {
                if (item.size >= extraction.MaxFileSize() || walk.bytesCounted + item.size >= extraction.MaxBytes() ||
                    walk.itemsCounted >= extraction.MaxFiles())
                    continue;
                walk.bytesCounted += item.size;
                ++walk.itemsCounted;
            } else if (!candidate && !zip && !rar) {
                continue;
            }
            std::string data;
            if (!message->AttachmentData(item.attachmentIndex, data)) {
                LogContentText(4, kTextReadFailed, item.name, " - GetAttachmentData() failed");
                continue;
            }
            if (zip) {
                // A zip is read straight from memory and gets no temporary file. A rar, like an
                // ordinary attachment, has to be written out first because it is opened by path.
                ExpandZipArchive(&data, test);
            } else {
                int created = -1;
                item.path = CreateItemFile(extension, created);
                qm::UniqueFd fd(created);
                bool written = bool(fd);
                // write may take fewer bytes than offered, so the loop continues from what is
                // done; a result of zero or less counts as failure. Empty data skips the loop and
                // leaves an empty file, which is a success.
                for (size_t done = 0; written && done < data.size();) {
                    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
                    written = n > 0;
                    if (written) done += size_t(n);
                }
                // Closed before the archive reader or the extractor opens the same file by its
                // path.
                fd.reset();
                if (!written) {
                    LogContentText(4, kTextWriteFailed, item.name);
                    DropCurrentItemFile();
                    continue;
                }
                if (rar) ExpandRarArchive(test);
            }
        } else if (rar) {
            ExpandRarArchive(test);
        } else if (zip) {
            ExpandZipArchive(nullptr, test);
        }
        // This follows the expansion, so an archive whose own type a content test lists is both
        // opened and judged as an item itself.
        if (candidate && EvaluateItemText(test, extension == "pdf")) answer = true;
    }
    return answer || walk.matched.count(&test) != 0;
}

// The test is ignored here and for rar: entries are chosen by the whole chain of the pass, not by
// the test that happened to start it.
void ContentChecks::ExpandZipArchive(const std::string* data, const SieveTest&) { ExpandArchive(false, data); }

void ContentChecks::ExpandRarArchive(const SieveTest&) { ExpandArchive(true, nullptr); }

// Copies the useful entries of the current item into temporary files and pushes them on the stack,
// without judging them here. Nested archives are therefore handled by the loop of the pass rather
// than by recursion.
void ContentChecks::ExpandArchive(bool rar, const std::string* data) {
    AttachmentWalkState& walk = state_.content.attachmentWalk;
    if (!extraction_) return; // only inside the pass
    const CTextExtraction& limits = *extraction_;
    const AttachmentWorkItem archiveItem = walk.current;
    // With a maximum depth of 3, an archive at depth 2 is opened and its entries get depth 3; an
    // archive among those is noted and left closed.
    if (archiveItem.depth >= limits.MaxDepth()) {
        LogContentText(3, kTextTooDeep, archiveItem.name);
        return;
    }
    CArchiveReader reader;
    const bool opened = data ? reader.OpenMemory(*data) : reader.OpenFile(archiveItem.path);
    const char* openStep = rar ? " - Open()" : data ? " - OpenFromByteData()" : " - OpenZip()";
    if (!opened) {
        LogContentText(4, kTextReadFailed, archiveItem.name, openStep);
        return;
    }
    CArchiveReader::Entry entry;
    // `first` separates an archive that fails on its very first entry, reported as a failure to
    // open, from one that breaks further in, reported as a failure to unpack.
    for (bool first = true;; first = false) {
        const CArchiveReader::Next next = reader.NextEntry(entry);
        if (next == CArchiveReader::Next::End) break;
        if (next == CArchiveReader::Next::Error) {
            // A damaged directory ends the archive; what came before stays.
            LogContentText(4, kTextReadFailed, archiveItem.name,
                           first ? openStep
                           : rar ? " - Unrar()"
                                 : " - Inflate()");
            break;
        }
        if (!entry.regularFile) continue;
        const std::string extension = ItemExtension(entry.name);
        if (extension.empty()) continue;
        const bool archive = extension == "zip" || extension == "rar";
        // An inner archive passes without being a candidate itself, since its contents may be.
        if (!archive && !IsAttachmentCandidate(extension, CMimeLookup::Instance().GetType(extension), passChain_))
            continue;
        // Nested archives count like any other item: their bytes are real.
        if (walk.itemsCounted >= limits.MaxFiles()) {
            LogContentText(3, kTextTooManyFiles, archiveItem.name);
            break;
        }
        if (entry.declaredSize >= limits.MaxFileSize()) {
            LogContentText(3, kTextFileTooLarge, entry.name);
            continue;
        }
        if (walk.bytesCounted + entry.declaredSize >= limits.MaxBytes()) {
            LogContentText(3, kTextByteLimit, entry.name);
            continue;
        }
        // Counted before the copy, so an entry that fails to unpack uses up a place too and an
        // archive full of broken entries stays bounded.
        ++walk.itemsCounted;
        AttachmentWorkItem item;
        item.attachmentIndex = archiveItem.attachmentIndex;
        item.depth = archiveItem.depth + 1;
        item.name = entry.name;
        int created = -1;
        item.path = CreateItemFile(extension, created);
        qm::UniqueFd fd(created);
        if (!fd) {
            LogContentText(4, kTextWriteFailed, entry.name);
            continue;
        }
        // The declared size may lie: the copy itself stops below both limits.
        const int64_t fileRoom = limits.MaxFileSize() - 1;
        // With a file limit of 1000, a byte limit of 5000 and 4500 bytes counted, fileRoom is 999
        // and bytesRoom 499, so the copy may write 499 bytes.
        const int64_t bytesRoom = limits.MaxBytes() - 1 - walk.bytesCounted;
        const CArchiveReader::Copy copy = reader.CopyEntryTo(fd.get(), std::min(fileRoom, bytesRoom));
        fd.reset();
        // What was really written is counted, also when the copy failed or was cut off and its
        // file is removed below.
        walk.bytesCounted += copy.written;
        item.size = copy.written;
        if (copy.readFailed) {
            LogContentText(4, kTextReadFailed, rar ? entry.name : archiveItem.name,
                           rar ? " - Unrar()" : " - Inflate()");
        } else if (copy.writeFailed) {
            LogContentText(4, kTextWriteFailed, entry.name);
        } else if (copy.overLimit) {
            // The smaller room is the one that was exhausted; when both are equal the file size is
            // named.
            LogContentText(3, fileRoom <= bytesRoom ? kTextFileTooLarge : kTextByteLimit, entry.name);
        } else {
            // From here the stack entry owns the file and the pass removes it later. The failure
            // branches fall through to the removal below.
            walk.stack.push_back(std::move(item));
            continue;
        }
        RemoveFile(item.path);
    }
}

// Judges the current item for the whole chain but returns the verdict of the asked test. Tests
// that need text are gathered first, so the item is extracted once however many of them wait.
bool ContentChecks::EvaluateItemText(const SieveTest& test, bool /*pdf: the extraction goes by the file's extension*/) {
    AttachmentWalkState& walk = state_.content.attachmentWalk;
    const AttachmentWorkItem& item = walk.current;
    const std::string extension = ItemExtension(item.name);
    const std::string extensionType = CMimeLookup::Instance().GetType(extension);
    const std::string type = item.contentType.empty() ? extensionType : item.contentType;
    std::vector<const SieveTest*> pending;
    // Outside a pass the asked test stands alone. The conditional yields a temporary, which the
    // reference keeps alive to the end of the function.
    const BodyTestChain& chain = passChain_.empty() ? BodyTestChain{&test} : passChain_;
    for (const SieveTest* t : chain) {
        if (!t) continue;
        switch (TransformOf(*t, false)) {
            case Transform::Content: {
                const bool typeMatched =
                    std::any_of(t->args.contentTypes.begin(), t->args.contentTypes.end(), [&](const std::string& p) {
                        // Either type may satisfy the pattern: a file declared
                        // application/octet-stream still meets a test for the type its extension
                        // stands for.
                        return MatchContentType(p, type) ||
                               (type != extensionType && MatchContentType(p, extensionType));
                    });
                // This break leaves the switch, and the loop goes on with the next test.
                if (!typeMatched) break;
                // Without a key the type alone settles the test, so no text is needed for it.
                if (!t->arg1.empty() && !t->arg1.front().empty()) {
                    pending.push_back(t);
                } else {
                    LogContentText(2, kTextContentMatched, type);
                    walk.matched.insert(t);
                }
                break;
            }
            case Transform::Text:
                if (IsFilterableExtension(extension)) pending.push_back(t);
                break;
            // A raw test is answered from the message bytes in TestBody and gains nothing from
            // extracted text.
            case Transform::Raw:
                break;
        }
    }
    // An attached zip is expanded from memory and has no path, so it can match by type but not by
    // text.
    if (!pending.empty() && !item.path.empty()) {
        CTextExtraction ownExtraction;
        CTextExtraction& extraction = extraction_ ? *extraction_ : ownExtraction;
        std::string text;
        ++state_.content.attachmentExtractions;
        if (extraction.ExtractWithIFilter(item.path, text, false)) {
            const std::string label = FormatText(kTextExtractedLabel, item.name);
            for (const SieveTest* t : pending)
                if (MatchBodyText(label, text, *t)) walk.matched.insert(t);
        } else if (extraction.LastError() != 0) {
            // The extractor's error code doubles as the resource id of the note; a failure with
            // code 0 goes unlogged.
            LogContentText(4, extraction.LastError(), item.name);
        }
    }
    return walk.matched.count(&test) != 0;
}

bool ContentChecks::MatchContentType(const std::string& pattern, const std::string& type) {
    if (pattern.find('/') != std::string::npos) return StringEquals(pattern, type);
    const size_t slash = type.find('/');
    // "image" matches "image/png" because the part before the slash is compared. If the type has
    // no slash, find returns npos and the whole type is taken.
    return StringEquals(pattern, std::string_view(type).substr(0, slash));
}

// A coarse filter that spares unpacking what no test can use. It looks for the content tag
// anywhere in the list rather than for the last tag, so EvaluateItemText still makes the real
// decision.
bool ContentChecks::IsAttachmentCandidate(const std::string& extension, const std::string& declaredType,
                                          const BodyTestChain& chain) {
    const std::string extensionType = CMimeLookup::Instance().GetType(extension);
    const bool typesDiffer = !StringEquals(extensionType, declaredType);
    for (const SieveTest* test : chain) {
        if (!test) continue;
        const auto& tags = test->args.tags;
        if (std::find(tags.begin(), tags.end(), SieveTagContent) != tags.end()) {
            for (const std::string& type : test->args.contentTypes) {
                if (MatchContentType(type, declaredType)) return true;
                // The type derived from the extension is worth a second comparison only when it
                // differs from the declared one.
                if (typesDiffer && MatchContentType(type, extensionType)) return true;
            }
        } else if (IsExtractable(extension)) {
            return true;
        }
    }
    return false;
}
