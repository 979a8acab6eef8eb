#pragma once
// One verifier question as the tests see it: the result, whether the address
// stayed unverifiable, what the source filled in, and the verifier's log.
#include "foundation/log/SessionLog.h"
#include "screening/verify/UserVerify.h"

#include <string>
#include <vector>

namespace qmtest {

struct VerifyCheck {
    bool result = false;
    bool unverifiable = true;
    UserRecord user;
    std::vector<std::string> aliases;
    std::string log;
};

// Runs `ask` (verifier, out record) on a fresh verifier with its own log.
template <class Ask>
VerifyCheck CheckWith(Ask ask) {
    CSessionLog log;
    CUserVerify verifier(&log);
    VerifyCheck out;
    out.user.isvalid = 0;
    out.result = ask(verifier, out);
    out.unverifiable = verifier.ErrorFlag();
    out.log = log.GetText();
    return out;
}

} // namespace qmtest
