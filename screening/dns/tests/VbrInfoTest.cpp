/*
 * Checks how a VBR-Info header is taken apart and how the record then answers the questions of the
 * VBR check. The parsing tests compare the stored domain, type and vouchers; the later ones parse
 * a header or set the trusted list first and then ask whether the record vouches, matches a type
 * or trusts a name. Some tests reuse one record for several headers, so a parse has to replace
 * what the one before it stored.
 */
#include "screening/dns/VbrInfo.h"

#include <gtest/gtest.h>

using Strings = std::vector<std::string>;

TEST(VbrInfoTest, HeadersParseIntoDomainTypeAndVouchers) {
    struct Case {
        std::string header;
        const char* domain;
        const char* type;
        Strings vouchers;
    } cases[] = {
        {"md=example.com; mc=list; mv=a.example:b.example;", "example.com", "list", {"a.example", "b.example"}},
        // RFC 5518's example header.
        {"md=example.com; mc=ads; mv=certifier.example:certifier2.example",
         "example.com",
         "ads",
         {"certifier.example", "certifier2.example"}},
        // Keys in any case and inside other words; the first one counts.
        {"XMD=Example.COM;MC=Transaction;zmv=v.example", "Example.COM", "Transaction", {"v.example"}},
        {"mv= a.example : b.example ;md=x.example", "x.example", "", {"a.example", "b.example"}},
        {"md=\t spaced.example \r\n", "spaced.example", "", {}},
        {"nothing here", "", "", {}},
        {"", "", "", {}},
        // A voucher of 256 characters is dropped, one of 255 kept.
        {"mv=" + std::string(256, 'a') + ":" + std::string(255, 'b'), "", "", {std::string(255, 'b')}},
    };
    for (const Case& c : cases) {
        VbrInfo info;
        // Leftovers of an earlier use, which the parse has to clear even when the header is empty.
        info.resultText = info.detailText = info.answerText = "old";
        info.certified = true;
        info.ParseVbrInfo(c.header);
        EXPECT_EQ(info.domain, c.domain) << c.header;
        EXPECT_EQ(info.contentType, c.type) << c.header;
        EXPECT_EQ(info.vouchers, c.vouchers) << c.header;
        EXPECT_EQ(info.resultText + info.detailText + info.answerText, "") << c.header;
        EXPECT_FALSE(info.certified);
    }
}

TEST(VbrInfoTest, LongValuesAreCutBeforeTheSemicolonIsSought) {
    VbrInfo info;
    // The 300 characters are cut to 255 first, so the semicolon lies beyond the cut and the domain
    // is 255 characters long. The mc key is still found, because it is sought in the header and
    // not in the cut value.
    info.ParseVbrInfo("md=" + std::string(300, 'd') + ";mc=" + std::string(10, 'c'));
    EXPECT_EQ(info.domain, std::string(255, 'd'));
    EXPECT_EQ(info.contentType, std::string(10, 'c'));
}

TEST(VbrInfoTest, VouchingNeedsDomainTypeAndAVoucher) {
    VbrInfo info;
    info.ParseVbrInfo("md=Example.com; mc=all; mv=v.example");
    EXPECT_TRUE(info.VouchesFor("example.COM"));
    EXPECT_FALSE(info.VouchesFor("other.example"));
    // No voucher this time: v.example of the header before must not remain.
    info.ParseVbrInfo("md=example.com; mc=all");
    EXPECT_FALSE(info.VouchesFor("example.com"));
    info.ParseVbrInfo("md=example.com; mv=v.example");
    EXPECT_FALSE(info.VouchesFor("example.com"));
}

TEST(VbrInfoTest, TypesMatchAllOrTheHeadersType) {
    VbrInfo info;
    info.ParseVbrInfo("md=example.com; mc=List; mv=v.example");
    EXPECT_TRUE(info.TypeMatches("ALL"));
    EXPECT_TRUE(info.TypeMatches("list"));
    EXPECT_FALSE(info.TypeMatches("ads"));
    // The whole type is compared, so a longer word that begins with it does not match.
    EXPECT_FALSE(info.TypeMatches("lists"));
    info.ParseVbrInfo("md=example.com; mc=" + std::string(255, 't'));
    EXPECT_TRUE(info.TypeMatches(std::string(255, 'T')));
}

TEST(VbrInfoTest, TrustedNamesKeepTheirBlanks) {
    VbrInfo info;
    info.SetTrustedCertifiers("one.example:Two.example");
    EXPECT_EQ(info.trustedCertifiers, (Strings{"one.example", "Two.example"}));
    EXPECT_TRUE(info.IsTrustedCertifier("two.EXAMPLE"));
    EXPECT_FALSE(info.IsTrustedCertifier("three.example"));

    info.SetTrustedCertifiers("one.example : two.example");
    EXPECT_EQ(info.trustedCertifiers, (Strings{"one.example ", " two.example"}));
    EXPECT_FALSE(info.IsTrustedCertifier("one.example"));
    EXPECT_FALSE(info.IsTrustedCertifier("two.example"));

    // Only the first 2047 characters are split.
    info.SetTrustedCertifiers(std::string(2040, 'x') + ":abcdefghij");
    // 2040 characters and the colon take 2041 of the 2047, which leaves six for the second name.
    EXPECT_EQ(info.trustedCertifiers.back(), "abcdef");
}
