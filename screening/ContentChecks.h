#pragma once
// The body and attach tests, and the attachment-text pass that looks into
// attachments and the zip and rar archives among them.
#include "screening/ScreeningCheck.h"
#include "screening/rules/RuleRun.h"
#include "screening/sieve/SieveTree.h"

#include <string>

class CTextExtraction;

class ContentChecks : ScreeningCheck {
public:
    ContentChecks(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    bool TestAttach(const SieveTest& test);
    bool TestBody(const SieveTest& test);
    bool MatchBodyParts(const SieveTest& test, const SieveStringList& contentTypes);
    bool MatchBodyText(const std::string& label, const std::string& text, const SieveTest& test);
    // The attachment-text pass, run once per message for every body test of
    // the run; a later test reads the pass's verdict for it.
    bool MatchAttachmentTexts(const SieveTest& test);
    bool EvaluateItemText(const SieveTest& test, bool pdf);
    // `data`: a message attachment's bytes; null reads the current item's file.
    void ExpandZipArchive(const std::string* data, const SieveTest& test);
    void ExpandRarArchive(const SieveTest& test);

    // A listed type with "/" names the whole type, one without the main type.
    static bool MatchContentType(const std::string& pattern, const std::string& type);
    // Whether an attachment is worth extracting for the body tests of a run.
    static bool IsAttachmentCandidate(const std::string& extension, const std::string& declaredType,
                                      const BodyTestChain& chain);

private:
    void ExpandArchive(bool rar, const std::string* data);
    void DropCurrentItemFile();
    // Text `textId` filled with the texts (never used as a format), as a note.
    void LogContentText(int level, int textId, const std::string& first, const std::string& second = {});

    BodyTestChain passChain_;               // the chain the running pass works with
    CTextExtraction* extraction_ = nullptr; // the running pass's limits and extractor
};
