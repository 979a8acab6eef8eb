/*
 * Keeps the redirect addresses already served as one tab-separated parameter value.
 */
#include "SMTPEngine/router/RouteControl.h"

std::set<std::string> RouteControl::RedirectsDone() const {
    std::set<std::string> done;
    std::string list = parameters.Get(ctl::RedirectsDone);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\t', start); // no address holds a tab
        if (end == std::string::npos) end = list.size();
        // Two tabs in a row, or one at the end, add no empty address.
        if (end > start) done.insert(list.substr(start, end - start));
        start = end + 1;
    }
    return done;
}

// Reaches the control file only with the next Write.
void RouteControl::AddRedirectDone(const std::string& address) {
    std::string list = parameters.Get(ctl::RedirectsDone);
    parameters.Set(ctl::RedirectsDone, list.empty() ? address : list + "\t" + address);
}
