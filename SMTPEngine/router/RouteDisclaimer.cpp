// The router's disclaimer step: a recipient's copy gets the disclaimers its
// rules named, stored ones prepared once and cached by id.
#include "SMTPEngine/router/RouterThread.h"
#include "database/directory/Disclaimers.h"
#include "foundation/mail/MimeMessage.h"
#include "SMTPEngine/router/Disclaimer.h"

#include <exception>

std::vector<int64_t> CRouterThread::ApplyDisclaimers(const CCtlParameters& rcpt, const std::string& messageFile) {
    std::vector<int64_t> ids;
    if (disclaimerReload) ClearDisclaimerCache();
    CMimeMessage message;
    if (!message.LoadFile(messageFile)) return ids;
    bool changed = false;
    const int count = rcpt.Get(ctl::DisclaimerCount);
    for (int i = 1; i <= count; ++i)
        if (const int64_t id = ApplyDisclaimer(message, rcpt, i, changed)) ids.push_back(id);
    // A copy that cannot be saved keeps its undisclaimed form.
    if (changed && !message.SaveFile(messageFile)) ids.clear();
    return ids;
}

int64_t CRouterThread::ApplyDisclaimer(CMimeMessage& message, const CCtlParameters& rcpt, int index, bool& changed) {
    const int64_t id = rcpt.Get(ctl::DisclaimerId(size_t(index)));
    const int lines = rcpt.Get(ctl::DisclaimerLines(size_t(index)));
    try {
        if (id != 0) {
            std::shared_ptr<const DisclaimerItem> item;
            if (auto cached = disclaimerCache_.find(id); cached != disclaimerCache_.end()) {
                item = cached->second;
            } else {
                auto prepared = std::make_shared<DisclaimerItem>();
                if (!ReadDisclaimer(prepared->record, Db(), id)) {
                    LogText(1747, static_cast<long long>(id));
                    return 0;
                }
                PrepareDisclaimerHtml(*prepared);
                SplitDisclaimerTemplate(*prepared);
                item = prepared;
                disclaimerCache_[id] = item;
            }
            if (!InsertDisclaimer(*item, message)) return 0;
            changed = true;
            return id;
        }
        if (lines <= 0) {
            LogText(1751);
            return 0;
        }
        // An inline template is used as written; its lines are kept apart
        // so that words at the line ends do not run together.
        DisclaimerItem inline_;
        for (int line = 1; line <= lines; ++line) {
            if (line > 1) inline_.record.templ += '\n';
            inline_.record.templ += rcpt.Get(ctl::DisclaimerLine(size_t(index), size_t(line)));
        }
        SplitDisclaimerTemplate(inline_);
        if (InsertDisclaimer(inline_, message)) changed = true;
    } catch (const std::exception&) {
        LogText(1260);
    }
    return 0;
}
