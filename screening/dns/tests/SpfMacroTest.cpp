// SPF macro expansion: the examples of RFC 7208 section 7.4 and the forms
// the gateway reads differently, listed with the reason.
#include <gtest/gtest.h>

#include "screening/dns/Spf.h"

namespace {

// Each call returns a fresh copy, so a test can change fields without touching the others. The
// fixed time makes the result of %{t} predictable.
SpfMacroValues ExampleValues() {
    SpfMacroValues v;
    v.domain = "email.example.com";
    v.helo = "mx.example.org";
    v.clientIp = "192.0.2.3";
    v.localPart = "strong-bad";
    v.heloDomain = "gateway.example.net";
    v.sender = "strong-bad@email.example.com";
    v.now = 1700000000;
    return v;
}

// A digit keeps that many labels from the right, and r reverses the labels first. So %{d2r} turns
// email.example.com into com.example.email and keeps example.email, and %{l1r-} splits strong-bad
// at the hyphen, reverses it to bad, strong and keeps strong. A count above the number of labels,
// as in %{d4}, keeps the whole value.
TEST(SpfMacroTest, Rfc7208Examples) {
    struct Case {
        const char* spec;
        const char* expanded;
    } cases[] = {
        {"%{s}", "strong-bad@email.example.com"},
        {"%{o}", "email.example.com"},
        {"%{d}", "email.example.com"},
        {"%{d4}", "email.example.com"},
        {"%{d3}", "email.example.com"},
        {"%{d2}", "example.com"},
        {"%{d1}", "com"},
        {"%{dr}", "com.example.email"},
        {"%{d2r}", "example.email"},
        {"%{l}", "strong-bad"},
        // RFC 7208 gives "strong.bad": here "-" is a delimiter only after "r".
        {"%{l-}", "strong-bad"},
        {"%{lr}", "strong-bad"},
        {"%{lr-}", "bad.strong"},
        {"%{l1r-}", "strong"},
        {"%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
        {"%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com"},
        {"%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
        {"%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}", "3.2.0.192.in-addr.strong.lp._spf.example.com"},
        {"%{d2}.trusted-domains.example.net", "example.com.trusted-domains.example.net"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExpandSpfMacroText(c.spec, ExampleValues(), 255), c.expanded) << c.spec;
}

// A count of 0 or a very large one keeps all labels, and a macro without its closing brace stays
// as written.
TEST(SpfMacroTest, OtherLettersAndEscapes) {
    struct Case {
        const char* spec;
        const char* expanded;
    } cases[] = {
        {"%{h}", "mx.example.org"},
        {"%{p}", "gateway.example.net"},
        {"%{t}", "1700000000"},
        {"%{i}", "192.0.2.3"},
        {"%{S}", ""}, // upper-case letters stand for nothing
        {"%{x}.a", ".a"},
        {"a%%b%_c%-d", "a%b c%20d"},
        {"%%{d}", "%{d}"}, // an escaped percent sign starts no macro
        {"%{d", "%{d"},
        {"100%", "100%"},
        {"%{d0}", "email.example.com"},
        {"%{d99999999999}", "email.example.com"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExpandSpfMacroText(c.spec, ExampleValues(), 255), c.expanded) << c.spec;
}

TEST(SpfMacroTest, InsertedTextStaysLiteral) {
    SpfMacroValues v = ExampleValues();
    // A local part may itself look like a macro; its text is put in once and not expanded again.
    v.localPart = "%{d}%{l}";
    EXPECT_EQ(ExpandSpfMacroText("%{l}.x", v, 255), "%{d}%{l}.x");
}

TEST(SpfMacroTest, LocalPartDefaultsToPostmaster) {
    SpfMacroValues v = ExampleValues();
    v.localPart.clear();
    EXPECT_EQ(ExpandSpfMacroText("%{l}", v, 255), "postmaster");
}

TEST(SpfMacroTest, ResultIsCutToTheLimit) {
    SpfMacroValues v = ExampleValues();
    v.domain = std::string(300, 'a');
    EXPECT_EQ(ExpandSpfMacroText("x%{d}", v, 255), "x"); // a value over the limit is dropped
    v.domain = std::string(200, 'a');
    // Here each value fits by itself, so neither is dropped: 200 + 1 + 200 makes 401 characters,
    // and the result is cut to 255.
    EXPECT_EQ(ExpandSpfMacroText("%{d}.%{d}", v, 255).size(), 255u);
}

} // namespace
