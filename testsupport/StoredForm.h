#pragma once
// A password in the scrambled form the pages and XML-RPC store it in, for
// tests that write a password setting straight into the database.
#include "foundation/text/PasswordScrambler.h"

#include <string>

inline std::string StoredForm(const std::string& plain) {
    std::string stored;
    qm::EncodePassword(stored, plain);
    return stored;
}
