/*
 * Writes a parse tree as nested XML by walking blocks, their commands and the tests of conditions.
 * Both functions pair each EnterElement with a LeaveElement, so siblings land at the same level.
 * Recursion follows block and test list nesting, with no depth check here; it relies on the limits
 * kept while parsing.
 */
#include "screening/sieve/SieveXml.h"

#include "foundation/xml/XmlDocument.h"

namespace {

void WriteArgs(const SieveStringList& arg1, const SieveStringList& arg2, CXmlDocument& doc) {
    for (const std::string& s : arg1) doc.AddElement("ARG1", s);
    for (const std::string& s : arg2) doc.AddElement("ARG2", s);
}

void WriteTest(const SieveTest& first, CXmlDocument& doc) {
    // A not is written as its operand with an empty "not" as the last child;
    // a chain of nots is walked, so its length does not matter.
    int nots = 0;
    const SieveTest* test = &first;
    // For not not X, nots ends at 2 and test at X, so one TEST of X's type gets two "not"
    // children. A not without an operand stops the loop and is written under its own name.
    while (test->id == SieveTestNot && test->subTest) {
        ++nots;
        test = test->subTest.get();
    }
    doc.AddElement("TEST");
    doc.SetAttribute("Type", SieveTestName(test->id));
    doc.EnterElement();
    for (int tag : test->args.tags) {
        switch (tag) {
            // The comparator and relation values are kept in args, not beside the tag, so they are
            // looked up there.
            case SieveTagComparator:
                doc.AddElement(SieveTagName(tag), SieveComparatorName(test->args.comparator));
                break;
            case SieveTagValue:
            case SieveTagCount:
                doc.AddElement(SieveTagName(tag), SieveRelationName(test->args.relation));
                break;
            default:
                doc.AddElement(SieveTagName(tag));
                break;
        }
    }
    WriteArgs(test->arg1, test->arg2, doc);
    if ((test->id == SieveTestAllOf || test->id == SieveTestAnyOf) && test->list)
        for (const auto& member : *test->list) WriteTest(*member, doc);
    for (int i = 0; i < nots; ++i) doc.AddElement("not");
    doc.LeaveElement();
}

} // namespace

void SieveBlockToXml(const SieveBlock& block, CXmlDocument& doc) {
    doc.AddElement("BLOCK");
    doc.EnterElement();
    for (const auto& owned : block.commands) {
        const SieveCommand& command = *owned;
        doc.AddElement("COMMAND");
        // A command with copy set gets the type "copy" in place of its own name.
        doc.SetAttribute("Type", command.copy ? "copy" : SieveCommandName(command.id));
        doc.EnterElement();
        WriteArgs(command.arg1, command.arg2, doc);
        // The condition is written before the block it guards; commands other than if, elsif and
        // else get neither.
        if (command.id == SieveCmdIf || command.id == SieveCmdElsif) {
            WriteTest(command.test, doc);
            SieveBlockToXml(command.block, doc);
        } else if (command.id == SieveCmdElse) {
            SieveBlockToXml(command.block, doc);
        }
        doc.LeaveElement();
    }
    doc.LeaveElement();
}
