/*
 * Reports which parts of the program are still unset, and binds the welcome mail function to the
 * program's message queue. Both methods only read the struct, so their answers hold for the moment
 * of the call.
 */
#include "services/Services.h"

#include "services/SystemMessage.h"

std::vector<std::string> Services::Missing() const {
    std::vector<std::string> missing;
    // A part added to the struct needs a row here, or its absence goes unreported. The engine
    // counts as missing while none runs; spamdPingTimeoutMs has a default and no row.
    const struct {
        const char* name;
        bool filled;
    } parts[] = {{"databases", bool(databases)},
                 {"texts", texts != nullptr},
                 {"ruleChanges", ruleChanges != nullptr},
                 {"rules", rules != nullptr},
                 {"engine", engine != nullptr},
                 {"webServer", webServer != nullptr},
                 {"sessions", sessions != nullptr},
                 {"pages", pages != nullptr},
                 {"xmlRpcPage", xmlRpcPage != nullptr},
                 {"systemMessages", systemMessages != nullptr},
                 {"systemMail", systemMail != nullptr},
                 {"clock", clock != nullptr},
                 {"antivirus", antivirus != nullptr},
                 {"batv", batv != nullptr},
                 {"quarantineReports", quarantineReports != nullptr},
                 {"welcomeMessages", welcomeMessages != nullptr},
                 {"failureNotice", failureNotice != nullptr},
                 {"overviewReports", overviewReports != nullptr},
                 {"spamd", spamd != nullptr},
                 {"uriBlocklists", uriBlocklists != nullptr},
                 {"outbreakScanner", outbreakScanner != nullptr},
                 {"updates", updates != nullptr},
                 {"pageTests", pageTests != nullptr},
                 {"listImports", listImports != nullptr},
                 {"stopEvent", stopEvent != nullptr}};
    for (const auto& part : parts)
        if (!part.filled) missing.push_back(part.name);
    return missing;
}

WelcomeMessageSender Services::WelcomeSender() const {
    if (!welcomeMessages || !systemMessages) return {};
    // The function pointer is copied but the queue is held by reference: the queue must outlive
    // the sender, while the Services object need not.
    return [send = welcomeMessages, &messages = *systemMessages](const UserRecord& user, CSmtpDB& db) {
        send(user, db, messages);
    };
}
