#pragma once
// Helpers shared by the certificate files: where a store lies and how a
// subject text ("C=US, O=Example, CN=mail.example.com") becomes a name.
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

struct X509NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;

// The folder of a store ("<certificate folder>/LocalMachine/My/"), found
// without regard to the case of the store's name. Empty when the location is
// unknown, the name is not a plain name (letters, digits, '-', '_'), or the
// folder is missing and not to be created. Created folders are private (0700).
std::string CertificateStoreFolder(unsigned locationFlags, std::string_view storeName, bool create);

// Attributes written as name=value and separated by commas or semicolons,
// values optionally in double quotes; null when the text cannot be read.
X509NamePtr ParseSubjectText(std::string_view text);
