// Which settings count as secrets: those the descriptions give the kind
// "password", a section's own or a shared one it names, in any case, and no
// other, whatever their names say; every setting when the descriptions
// cannot be read.
#include "webpages/SecretSettings.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

namespace secretsettingstest {

struct SecretCase {
    const char* section;
    const char* name;
    bool secret;
};

TEST(SecretSettings, TheTemplatesDescriptionsMarkThePasswordsAndNothingThatOnlyNamesOne) {
    const CSecretSettings secrets(std::string(QM_SOURCE_DIR) + "/Templates/common/setting_descriptions.xsl");
    ASSERT_TRUE(secrets.Readable());
    constexpr SecretCase kCases[] = {
        {"RemoteDelivery", "AuthPassword", true},
        {"OutbreakProtectionProxy", "ProxyPassword", true},
        {"Advanced", "NTPassword", true},
        // A row in another case is the same setting to the lookups.
        {"remotedelivery", "AUTHPASSWORD", true},
        // Switches about passwords are no secrets.
        {"Special", "AllowPlainTextPasswords", false},
        {"UserRights", "AllowPasswordModification", false},
        {"UserRights", "AllowLostPasswordLink", false},
        {"RemoteDelivery", "AuthLogon", false},
        {"Advanced", "NTLogonName", false},
        // The section decides: the same name elsewhere is not described so.
        {"Special", "AuthPassword", false},
        {"Nowhere", "Password", false},
    };
    for (const SecretCase& c : kCases)
        EXPECT_EQ(secrets.IsSecret(c.section, c.name), c.secret) << c.section << "/" << c.name;
}

TEST(SecretSettings, ASharedSecretCountsInTheSectionsThatNameItUnlessTheyDescribeItThemselves) {
    const qmtest::TempDir dir("qm-secrets");
    const std::string path = dir.WriteFile("descriptions.xsl", R"(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:variable name="qm-setting-description-tree">
    <shared name="Key" kind="password" label="[$Key$]"/>
    <shared name="Host" kind="address" label="[$Host$]"/>
    <section name="A" shared="Key Host">
      <setting name="Token" kind="password" label="[$Token$]"/>
    </section>
    <section name="B" shared="Host"/>
    <section name="C" shared="Key">
      <setting name="Key" kind="text" label="[$Key name$]"/>
    </section>
  </xsl:variable>
</xsl:stylesheet>
)");
    const CSecretSettings secrets(path);
    ASSERT_TRUE(secrets.Readable());
    constexpr SecretCase kCases[] = {
        {"A", "Key", true},  {"A", "Token", true}, {"A", "Host", false},
        {"B", "Key", false}, {"C", "Key", false},  {"B", "Token", false},
    };
    for (const SecretCase& c : kCases)
        EXPECT_EQ(secrets.IsSecret(c.section, c.name), c.secret) << c.section << "/" << c.name;
}

TEST(SecretSettings, WithoutReadableDescriptionsEverySettingIsASecret) {
    const qmtest::TempDir dir("qm-secrets");
    for (const std::string& path : {dir.Str() + "/missing.xsl", dir.WriteFile("broken.xsl", "<section name=").string(),
                                    dir.WriteFile("other.xml", "<root><item/></root>").string()}) {
        const CSecretSettings secrets(path);
        EXPECT_FALSE(secrets.Readable()) << path;
        EXPECT_TRUE(secrets.IsSecret("Special", "MaxRCPTCount")) << path;
    }
}

} // namespace secretsettingstest
