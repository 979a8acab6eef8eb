#pragma once
// A browser session of the fixture's administrator, for the tests that check
// what ends or keeps sessions.
#include "services/SessionMap.h"

#include <string>

namespace sessiontest {

// Makes the session of admin@alpha.test (user 1) in `sessions`; its id.
inline std::string CreateAdminSession(CSessionMap& sessions) {
    UserSession user;
    user.email = "admin@alpha.test";
    user.userId = 1;
    BrowserSession browser;
    browser.userId = 1;
    browser.email = user.email;
    const std::string id = CSessionMap::NewSessionId();
    sessions.Create(id, user, browser);
    return id;
}

} // namespace sessiontest
