/*
 * Checks what a CExceptObj holds once built by its long or short constructor, one of them after a
 * throw and a catch: a source file name taken from a path, and the caller's message, form field
 * and numbers.
 */
#include "foundation/text/ExceptObj.h"

#include <gtest/gtest.h>

namespace {

TEST(CExceptObj, SourceFileIsTheBaseName) {
    struct Case {
        const char* path;
        const char* stored;
    };
    // A path without any slash or backslash counts as unknown, just as a null one does.
    const Case cases[] = {
        {".\\XMLDataClass.cpp", "XMLDataClass.cpp"},
        {"/work/src/webpages/XMLDataClass.cpp", "XMLDataClass.cpp"},
        {"Filemap.cpp", "Unknown File"},
        {nullptr, "Unknown File"},
    };
    for (const Case& c : cases) EXPECT_STREQ(CExceptObj("m", c.path, 1).sourceFile, c.stored);

    // The stored name is bounded: the 400 characters after the slash come back as 259.
    std::string longName = "/" + std::string(400, 'x');
    EXPECT_EQ(std::string(CExceptObj("m", longName.c_str(), 1).sourceFile), std::string(259, 'x'));
}

TEST(CExceptObj, FieldsAndAMissingMessage) {
    CStr message("Access denied");
    try {
        throw CExceptObj(&message, "domain", "./Pages.cpp", 42, true, 3, 7);
    } catch (const CExceptObj& e) {
        EXPECT_EQ(e.message, "Access denied");
        EXPECT_EQ(e.formField, "domain");
        EXPECT_EQ(e.line, 42);
        EXPECT_TRUE(e.flag);
        EXPECT_EQ(e.lineNumber, 3);
        EXPECT_EQ(e.position, 7);
    }
    CExceptObj none(nullptr, nullptr, "./x.cpp", 1, false, 0, 0);
    EXPECT_TRUE(none.message.empty());
    EXPECT_TRUE(none.formField.empty());
    CExceptObj shortForm("text", "./x.cpp", 9);
    EXPECT_TRUE(shortForm.formField.empty());
    EXPECT_FALSE(shortForm.flag);
    EXPECT_EQ(shortForm.lineNumber, 0);
    EXPECT_EQ(shortForm.position, 0);
}

} // namespace
