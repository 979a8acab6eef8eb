/*
 * Checks how raw header lines become a bounded list of named values, how encoded words in those
 * values are decoded and written, and how one responsible address is picked from a list. The list
 * tests share one order of calls: AddLine for each line, then Flush, and only then the lookups and
 * counters. The decoding and encoding tests call free functions directly, and the encoder is
 * checked by decoding its own output again. Limits are taken from the header's constants, so the
 * expected numbers follow when those change.
 */
#include "foundation/text/HeaderList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "foundation/text/Charset.h"
#include "foundation/text/tests/CharsetTestTools.h"

namespace {

// Flush closes the last field, which stays open until then because a further line starting with a
// blank could still continue it.
CMsgHeaders Parse(std::initializer_list<const char*> lines) {
    CMsgHeaders headers;
    for (const char* line : lines) headers.AddLine(line);
    headers.Flush();
    return headers;
}

// The list is taken by non-const reference because Find also sets the place from which FindNext
// goes on. A missing name is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value, so the caller's own comparison still runs.
std::string ValueOf(CMsgHeaders& headers, const char* name) {
    CStr value;
    EXPECT_TRUE(headers.Find(name, value)) << name;
    return value;
}

} // namespace

TEST(MsgHeaders, UnfoldsContinuationLinesWithOneBlank) {
    auto headers = Parse({"Subject: part one\r\n", "\tpart two\r\n", "  \t part three\r\n", "X-Empty:\r\n",
                          "no colon here\r\n", "To: someone@example.com"});
    // Whatever blanks a continuation starts with, a tab or the mixed run before "part three", end
    // up as a single space, and the line ends are gone.
    EXPECT_EQ(ValueOf(headers, "subject"), "part one part two part three");
    EXPECT_EQ(ValueOf(headers, "x-empty"), "");
    ASSERT_EQ(headers.Headers().size(), 3u); // the line without ":" is dropped
    // Names are stored in lower case with their colon, although lookups also accept them without
    // it. The last line had no line end and is kept all the same.
    EXPECT_EQ(headers.Headers()[0].name, "subject:");
    EXPECT_EQ(headers.Headers()[2].value, "someone@example.com");
}

// What a list keeps of a header section a sender made as large as it
// likes: the bytes it holds, and what it says it left out.
TEST(MsgHeaders, WhatIsKeptOfAHeaderSectionIsBounded) {
    struct Kept {
        size_t fields;
        size_t longestValue;
        size_t bytes; // names and values
        HeaderCuts cuts;
        int received;
    };
    // Feeds a fresh list and measures what is left in it after Flush. The byte total adds up names
    // with their colon and values, without separators or line ends, which is how the expected
    // counts below are worked out.
    const auto keep = [](const std::function<void(CMsgHeaders&)>& feed) {
        CMsgHeaders headers;
        feed(headers);
        headers.Flush();
        Kept kept{headers.Headers().size(), 0, 0, headers.Cuts(), headers.ReceivedCount()};
        for (const HeaderField& field : headers.Headers()) {
            kept.longestValue = std::max(kept.longestValue, field.value.size());
            kept.bytes += field.name.size() + field.value.size();
        }
        return kept;
    };
    // With its leading blank a fold adds 1,023 bytes to a field, so the 200 folds of the first
    // case bring 204,600 bytes, more than one field may hold.
    const std::string fold(1022, 'f');
    const std::string kilobyte = std::string(1000, 'k') + "\r\n";
    struct Case {
        const char* name;
        std::function<void(CMsgHeaders&)> feed;
        size_t fields;
        size_t cutFields;
        size_t droppedFields;
        int received;
    } cases[] = {
        {"a field folded without end is cut once, and its later folds are not read",
         [&](CMsgHeaders& h) {
             // The field counts as cut once, not once for each fold that is ignored, and the next
             // line that starts a new field is read normally. That gives two fields, one cut and
             // none dropped.
             h.AddLine("X-Fold: start\r\n");
             for (int i = 0; i < 200; ++i) h.AddLine((" " + fold + "\r\n").c_str());
             h.AddLine("To: bob@pop.test\r\n");
         },
         2, 1, 0, 0},
        {"short fields past the number kept are left out, and Received still counted",
         [&](CMsgHeaders& h) {
             // ReceivedCount goes on counting fields the list no longer stores, so it gives three
             // times kMostHeaderFields while only a third of them can be found in the list.
             for (size_t i = 0; i < 3 * kMostHeaderFields; ++i) h.AddLine("Received: from a by b\r\n");
         },
         kMostHeaderFields, 0, 2 * kMostHeaderFields, int(3 * kMostHeaderFields)},
        {"long fields past the bytes kept are left out",
         [&](CMsgHeaders& h) {
             // A field takes 1,004 bytes: 4 for "x-k:" and 1,000 for the value. The division
             // rounds down because a field that does not fit in the remaining bytes is left out
             // whole and counted as dropped, not cut to fill the gap.
             for (int i = 0; i < 900; ++i) h.AddLine(("X-K: " + kilobyte).c_str());
         },
         kMostHeaderBytes / 1004, 0, 900 - kMostHeaderBytes / 1004, 0},
        {"a section within the bounds is kept whole",
         [&](CMsgHeaders& h) {
             // The unfolded value is 1 + 1 + 1,022 = 1,024 bytes, the middle one being the blank
             // that joins the two lines.
             h.AddLine("Subject: a\r\n");
             h.AddLine((" " + fold + "\r\n").c_str());
             h.AddLine("To: b\r\n");
         },
         2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Kept kept = keep(c.feed);
        EXPECT_EQ(kept.fields, c.fields);
        EXPECT_EQ(kept.cuts.cutFields, c.cutFields);
        EXPECT_EQ(kept.cuts.droppedFields, c.droppedFields);
        EXPECT_EQ(kept.cuts.Any(), c.cutFields + c.droppedFields > 0);
        EXPECT_EQ(kept.received, c.received);
        EXPECT_LE(kept.longestValue, kLongestHeaderField);
        EXPECT_LE(kept.bytes, kMostHeaderBytes);
        EXPECT_LE(kept.fields, kMostHeaderFields);
    }
}

TEST(MsgHeaders, AFieldCutAtItsBoundKeepsItsFirstBytes) {
    CMsgHeaders headers;
    // The line's text is 9 bytes over the bound, the length of "Subject: ", so the value loses its
    // last 9 characters.
    headers.AddLine(("Subject: " + std::string(kLongestHeaderField, 's') + "\r\n").c_str());
    // This fold comes after the cut and must neither reach the value nor raise cutFields above 1.
    headers.AddLine(" more\r\n");
    headers.AddLine("To: bob@pop.test\r\n");
    headers.Flush();
    ASSERT_EQ(headers.Headers().size(), 2u);
    // "subject:" and its blank took their part of the bound.
    EXPECT_EQ(headers.Headers()[0].value, std::string(kLongestHeaderField - 9, 's'));
    EXPECT_EQ(ValueOf(headers, "To"), "bob@pop.test");
    EXPECT_EQ(headers.Cuts().cutFields, 1u);
    headers.Clear();
    EXPECT_FALSE(headers.Cuts().Any());
    EXPECT_TRUE(headers.Headers().empty());
}

// A list is whole when it kept every field it was given, each whole: a
// section at its bounds is, one field or one byte past them is not, nor one
// whose reader kept only the start of a line.
TEST(MsgHeaders, AListIsWholeOnlyWhenItKeptEveryFieldWhole) {
    // At 5 bytes a field, "x-p:" and "p", the number of fields is the bound reached here, long
    // before the number of bytes.
    const auto fields = [](CMsgHeaders& h, size_t count) {
        for (size_t i = 0; i < count; ++i) h.AddLine("X-P: p\r\n");
    };
    // "x-k:" and a value of 1020 bytes: 1,024 bytes a field.
    const std::string kilobyteField = "X-K: " + std::string(1020, 'k') + "\r\n";
    // These cases hold only while kMostHeaderBytes / 1024 is not above kMostHeaderFields, or the
    // field bound would be met first. The byte bound must also leave less than 3 bytes over after
    // division by 1,024, because the extra "A: b" needs just 3.
    const auto kilobytes = [&](CMsgHeaders& h, size_t count) {
        for (size_t i = 0; i < count; ++i) h.AddLine(kilobyteField.c_str());
    };
    // "X-L: " and its value make exactly `length` bytes of line.
    const auto field = [](size_t length) { return "X-L: " + std::string(length - 5, 'l'); };
    struct Case {
        const char* name;
        std::function<void(CMsgHeaders&)> feed;
        bool whole;
    } cases[] = {
        {"the most fields", [&](CMsgHeaders& h) { fields(h, kMostHeaderFields); }, true},
        {"one field more", [&](CMsgHeaders& h) { fields(h, kMostHeaderFields + 1); }, false},
        {"the most bytes", [&](CMsgHeaders& h) { kilobytes(h, kMostHeaderBytes / 1024); }, true},
        {"one short field past the most bytes",
         [&](CMsgHeaders& h) {
             kilobytes(h, kMostHeaderBytes / 1024);
             h.AddLine("A: b\r\n");
         },
         false},
        {"a field of the longest length", [&](CMsgHeaders& h) { h.AddLine(field(kLongestHeaderField).c_str()); }, true},
        {"a field one byte longer", [&](CMsgHeaders& h) { h.AddLine(field(kLongestHeaderField + 1).c_str()); }, false},
        {"a fold that takes a field past the longest",
         [&](CMsgHeaders& h) {
             // The field has 10 bytes left and the fold brings 18 with its blank, so it ends 8
             // bytes past the bound.
             h.AddLine(field(kLongestHeaderField - 10).c_str());
             h.AddLine(" and more than ten\r\n");
         },
         false},
        {"a line its reader cut", [&](CMsgHeaders& h) { h.AddLine("Subject: the start", true); }, false},
        {"a folded line its reader cut",
         [&](CMsgHeaders& h) {
             // The second argument of AddLine says that the reader kept only the start of the
             // line. Set on a continuation, it marks the list as not whole even though a complete
             // field follows.
             h.AddLine("Subject: a\r\n");
             h.AddLine(" the start", true);
             h.AddLine("To: b\r\n");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMsgHeaders headers;
        c.feed(headers);
        headers.Flush();
        EXPECT_EQ(headers.IsWhole(), c.whole);
        EXPECT_EQ(headers.IsWhole(), !headers.Cuts().Any());
        // Clear forgets the cuts together with the fields, so a list can be used again for another
        // section.
        headers.Clear();
        EXPECT_TRUE(headers.IsWhole());
    }
}

TEST(MsgHeaders, NamesMatchInAnyCaseWithOrWithoutColon) {
    auto headers = Parse({"Received: from a", "RECEIVED: from b", "received: from c", "Subject: x"});
    EXPECT_EQ(headers.Count("received"), 3);
    EXPECT_EQ(headers.Count("Received:"), 3);
    EXPECT_EQ(headers.Count("subject"), 1);
    // Only names are compared: three of the values start with "from", and none of them counts.
    EXPECT_EQ(headers.Count("from"), 0);
    EXPECT_EQ(headers.ReceivedCount(), 3);
}

TEST(MsgHeaders, FindAndFindNextWalkTheHeadersOfOneName) {
    auto headers = Parse({"Received: one", "Subject: s", "Received: two"});
    CStr value;
    EXPECT_TRUE(headers.FindNext("received", value)); // before any Find: from the start
    EXPECT_EQ(value, "one");
    // Find goes back to the start, so it gives "one" again although FindNext has already passed
    // that field.
    ASSERT_TRUE(headers.Find("received", value));
    EXPECT_EQ(value, "one");
    ASSERT_TRUE(headers.FindNext("received", value));
    EXPECT_EQ(value, "two");
    EXPECT_FALSE(headers.FindNext("received", value));
    EXPECT_EQ(value, "two"); // untouched
    EXPECT_FALSE(headers.Find("x-missing", value));

    headers.Clear();
    EXPECT_EQ(headers.Count("received"), 0);
    EXPECT_EQ(headers.ReceivedCount(), 0);
}

TEST(SplitHeaderLine, NameThroughFirstColonLowerCased) {
    CStr name, value;
    // Only the first colon splits, so the second stays in the value. Blanks before the name are
    // dropped, but the one before the colon and the one after it are kept; values read from a
    // CMsgHeaders list come without that leading blank.
    ASSERT_TRUE(SplitHeaderLine("  X-Mailer : a: b", name, value));
    EXPECT_EQ(name, "x-mailer :");
    EXPECT_EQ(value, " a: b");
    EXPECT_FALSE(SplitHeaderLine("no colon", name, value));
}

TEST(HeaderDecoding, FindEncodableRunStopsAtWhatNeedsDecoding) {
    // The result is the length of the leading part that can be taken as it is, 10 for the whole of
    // "plain text". It ends before "=?", a byte with the high bit set or an escape character,
    // while "=" and "?" apart from each other do not end it.
    EXPECT_EQ(FindEncodableRun("plain text"), 10u);
    EXPECT_EQ(FindEncodableRun("ab=?utf-8?q?x?="), 2u);
    EXPECT_EQ(FindEncodableRun("a=b?"), 4u);
    EXPECT_EQ(FindEncodableRun("abc\xC3\xA9"), 3u);
    EXPECT_EQ(FindEncodableRun("ab\x1B$B"), 2u);
}

// The examples of RFC 2047 section 8, as header values after unfolding.
TEST(HeaderDecoding, Rfc2047Examples) {
    struct Case {
        const char* encoded;
        const char* decoded;
    } cases[] = {
        {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
        {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld Jørn Simonsen <keld@dkuug.dk>"},
        {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", "André Pirard <PIRARD@vm1.ulg.ac.be>"},
        {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
         "If you can read this you understand the example."},
        {"Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
         "Nathaniel Borenstein <nsb@thumper.bellcore.com> (םולש ןב ילטפנ)"},
        {"=?ISO-8859-1?Q?Olle_J=E4rlsj=F6?= <ojarnef@admin.kth.se>", "Olle Järlsjö <ojarnef@admin.kth.se>"},
        {"(=?ISO-8859-1?Q?a?=)", "(a)"},
        {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=\t =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
    };
    // Blanks between two encoded words vanish, however many there are, while a blank between an
    // encoded word and plain text stays: "a" and "b" give "(ab)" in the first case and "(a b)" in
    // the second. A space wanted between two words has to be inside one of them, as "_".
    for (const Case& c : cases) EXPECT_EQ(DecodeHeaderValue(c.encoded), c.decoded) << c.encoded;
}

TEST(HeaderDecoding, MalformedWordsAndRawText) {
    struct Case {
        const char* encoded;
        const char* decoded;
    } cases[] = {
        {"=?utf-8?X?abc?= rest", "=?utf-8?X?abc?= rest"}, // unknown encoding letter
        {"=?utf-8?q?"
         "?= rest",
         "=?utf-8?q?"
         "?= rest"}, // empty encoded text
        {"=?utf-8?q?never closed", "=?utf-8?q?never closed"},
        {"=??q?abc?=", "=??q?abc?="},         // no charset
        {"=?utf-8?q?a=3Db=3?=", "a=b=3"},     // "=" without two digits stands for itself
        {"=?UTF-8?B?Y2Fm w6k=?=", "café"},    // characters outside Base64 are skipped
        {"=?utf-8*en?Q?caf=C3=A9?=", "café"}, // RFC 2231 language tag
        {"=?x-unknown?Q?caf=E9?=", "café"},   // unknown charset: default code page
        {"J\xFCrgen M\xFCller, =?utf-8?q?caf=C3=A9?=", "Jürgen Müller, café"}, // raw Latin-1
        {"Grüße aus München", "Grüße aus München"},                            // raw UTF-8 stays
        {"M\xC3\xBCller", "Müller"},
        {"\x1B$BF|K\\8l\x1B(B", "日本語"}, // raw ISO-2022-JP
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeHeaderValue(c.encoded), c.decoded) << c.encoded;
}

// Decoded values can carry line breaks; what goes into a line must not.
TEST(HeaderDecoding, LineBreaksInDecodedValues) {
    const char* q = "=?utf-8?q?Hello=0D=0AX-Injected:_yes?=";
    const char* b = "=?utf-8?b?SGVsbG8NClgtSW5qZWN0ZWQ6IHllcwBlbmQ=?="; // "Hello\r\nX-Injected: yes\0end"
    EXPECT_EQ(DecodeHeaderValue(q), "Hello\r\nX-Injected: yes");
    // Carriage return and line feed are replaced one by one, hence two spaces, and in the next
    // check the zero byte becomes a space instead of ending the text.
    EXPECT_EQ(DecodeHeaderValueSingleLine(q), "Hello  X-Injected: yes");
    EXPECT_EQ(DecodeHeaderValueSingleLine(b), std::string("Hello  X-Injected: yes end"));

    // The list stores values in the single-line form, so a line break hidden in an encoded word
    // cannot turn into a header of its own. The temporary strings behind the c_str() pointers live
    // until this whole statement ends, after Parse has returned.
    auto headers =
        Parse({(std::string("Subject: ") + q).c_str(), (std::string("X-Other: ") + b).c_str(), "X-Raw: a\rb"});
    // The length 3 is needed to put the zero byte into the searched set; without it the string
    // would stop before that byte.
    for (const HeaderField& h : headers.Headers())
        EXPECT_EQ(h.value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << h.name;
    EXPECT_EQ(ValueOf(headers, "subject"), "Hello  X-Injected: yes");
    EXPECT_EQ(ValueOf(headers, "x-raw"), "a b");
}

TEST(HeaderEncoding, ChoosesTheShorterEncoding) {
    // Lengths decide. "price=20? a_b yes" takes 23 characters in Q, with three of its 17 written
    // as "=XX", against 24 in Base64. "a=b?c_d" takes 13 against 12, so Base64 wins, and it also
    // wins the tie of the empty text.
    EXPECT_EQ(EncodeHeaderWord("Quarterly report"), "=?UTF-8?Q?Quarterly_report?=");
    EXPECT_EQ(EncodeHeaderWord("price=20? a_b yes"), "=?UTF-8?Q?price=3D20=3F_a=5Fb_yes?=");
    EXPECT_EQ(EncodeHeaderWord("a=b?c_d"), "=?UTF-8?B?YT1iP2NfZA==?=");
    EXPECT_EQ(EncodeHeaderWord("日本語"), "=?UTF-8?B?5pel5pys6Kqe?=");
    EXPECT_EQ(EncodeHeaderWord(""),
              "=?UTF-8?B?"
              "?=");
    // Control characters are always encoded, so the word stays one line.
    CStr word = EncodeHeaderWord("line\r\nbreak");
    EXPECT_EQ(word.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(DecodeHeaderValue(word.c_str()), "line\r\nbreak");
}

TEST(HeaderEncoding, OverlongTextIsCutAtACharacterBoundary) {
    std::string longAscii(6000, 'x');
    std::string longUtf8;
    for (int i = 0; i < 3000; ++i) longUtf8 += "é";
    // The third text shifts every two-byte "é" by one byte, so a cut that suits one of the two
    // UTF-8 texts by chance would split a character in the other.
    for (const std::string& text : {longAscii, longUtf8, std::string("a") + longUtf8}) {
        CStr word = EncodeHeaderWord(text.c_str());
        EXPECT_LE(word.size(), kEncodedWordMaxLength);
        // At most 7 bytes of the allowed length may go unused, so cutting much too early fails as
        // well.
        EXPECT_GT(word.size(), kEncodedWordMaxLength - 8);
        ASSERT_TRUE(word.EndsWith("?="));
        std::string decoded = DecodeHeaderValue(word.c_str());
        // What was decoded must be the beginning of the text, and the next check shows that no
        // half character is left at its end.
        EXPECT_EQ(text.compare(0, decoded.size(), decoded), 0);
        EXPECT_TRUE(IsValidUtf8(decoded.data(), decoded.size()));
    }
}

// Words the encoder writes decode back to the text, both with this decoder
// and with Python's email package.
TEST(HeaderEncoding, WordsDecodeWithPythonEmailPackage) {
    const std::vector<std::string> texts = {"Quarterly report",
                                            "Grüße aus München",
                                            "日本語のテキスト",
                                            "a=b?c_d e",
                                            "Ünïcödé 😀 mixed",
                                            "price: 20 € (net)",
                                            "tab\there",
                                            "x",
                                            "Съешь же ещё этих мягких французских булок"};
    std::string input;
    for (const std::string& text : texts) {
        CStr word = EncodeHeaderWord(text.c_str());
        // This round trip runs before the check for python3, so it is tested even where the rest
        // is skipped.
        EXPECT_EQ(DecodeHeaderValue(word.c_str()), text) << word;
        input += word + "\n";
    }
    if (!qmtest::ToolAvailable("python3")) GTEST_SKIP() << "python3 not installed";
    // The script goes into a file because standard input carries the words. It prints hex so that
    // each text, even one with blanks in it, is read back as a single token in the order of the
    // list.
    const char* script =
        "import sys\n"
        "from email.header import decode_header, make_header\n"
        "for line in open(sys.argv[1]):\n"
        "    print(str(make_header(decode_header(line.strip()))).encode('utf-8').hex())\n";
    qmtest::TempDir dir("qm-rfc2047");
    auto scriptFile = dir.WriteFile("decode.py", script);
    auto output = qmtest::RunTool("python3 '" + scriptFile.string() + "' /dev/stdin", input);
    ASSERT_TRUE(output);
    std::istringstream lines(*output);
    for (const std::string& text : texts) {
        std::string hex;
        ASSERT_TRUE(lines >> hex);
        EXPECT_EQ(qmtest::FromHex(hex), text);
    }
}

TEST(ResponsibleSender, PicksByRfc4407Order) {
    // Resent-Sender comes first, then Resent-From, Sender and From. An empty Resent-Sender is
    // passed over, but an empty or repeated Sender ends the search without falling back to From.
    // An address may lack "@", as "postmaster" does, but two of them or nothing after it gives no
    // result.
    struct Case {
        std::vector<const char*> lines;
        bool found;
        const char* header;
        const char* address;
    } cases[] = {
        {{"From: a@x.example"}, true, "from", "a@x.example"},
        {{"From: a@x.example", "Sender: s@y.example"}, true, "sender", "s@y.example"},
        {{"From: a@x.example", "From: b@x.example"}, false, "", ""},
        {{"Sender:", "From: a@x.example"}, false, "", ""},
        {{"Sender: s@y.example", "Sender: t@y.example", "From: a@x.example"}, false, "", ""},
        {{"From: a@x.example", "Resent-From: r@z.example", "Sender: s@y.example"}, true, "resent-from", "r@z.example"},
        {{"Resent-Sender: rs@z.example", "Resent-From: r@z.example"}, true, "resent-sender", "rs@z.example"},
        // Resent-Sender of an older resending (trace headers after Resent-From).
        {{"Resent-From: r@z.example", "Received: by relay", "Resent-Sender: rs@z.example"},
         true,
         "resent-from",
         "r@z.example"},
        {{"Resent-From: r@z.example", "Resent-Sender: rs@z.example", "Received: by relay"},
         true,
         "resent-sender",
         "rs@z.example"},
        {{"Resent-Sender:", "Resent-From: r@z.example"}, true, "resent-from", "r@z.example"},
        {{"From: a@b@x.example"}, false, "", ""},
        {{"From: a@"}, false, "", ""},
        {{"From: postmaster"}, true, "from", "postmaster"},
        {{"Subject: none"}, false, "", ""},
    };
    for (const Case& c : cases) {
        CMsgHeaders headers;
        for (const char* line : c.lines) headers.AddLine(line);
        headers.Flush();
        // The address starts with old text to show that a failed search empties it; the header
        // name is compared only after a successful one.
        CStr header, address = "stale";
        EXPECT_EQ(FindResponsibleSender(headers, header, address), c.found) << c.lines.front();
        EXPECT_EQ(address, c.address) << c.lines.front();
        if (c.found) {
            EXPECT_EQ(header, c.header) << c.lines.front();
        }
    }
}
