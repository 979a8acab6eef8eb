#pragma once
// One request to a page class as a given caller, as the page tests send it:
// the answer's document, its page error or the HTTP status it threw.
#include "database/connection/RecordsDb.h"
#include "foundation/text/ExceptObj.h"
#include "services/HttpStatus.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/tests/TestRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pagetest {

struct Caller {
    int64_t id = 0;
    bool admin = false;
    bool global = false;
};

struct Answer {
    std::string xml;
    bool thrown = false; // a page error ended the request
    std::string error;   // the page error's text, empty without one
    std::string field;   // the page error's field name, line and position
    int line = 0;
    int position = 0;
    int status = 0;      // a thrown HTTP status (403)
    PageDescriptor page; // as the page left it
};

// The request of one call: a GET without a body, else a POST of the posted
// body (XML unless the content type says otherwise), as the caller, whose
// browser session holds the given token.
inline std::unique_ptr<webtest::TestRequest> NewRequest(CSmtpDB& db, Services& services, const Caller& caller,
                                                        const std::string& token, const std::string& query,
                                                        const std::string& posted = {},
                                                        const std::string& contentType = "text/xml") {
    const bool post = !posted.empty();
    auto r = std::make_unique<webtest::TestRequest>(post ? "POST" : "GET", query, posted, post ? contentType : "", &db);
    r->data.Init(&r->response, &r->log, &r->file, &r->http, &db, &services);
    r->data.User().userId = caller.id;
    r->data.User().isAdmin = caller.admin;
    r->data.User().isGlobalAdmin = caller.global;
    r->data.Browser().token = token;
    return r;
}

// Runs the page on its request: the answer's document, or what it threw.
template <class Page>
Answer RunPage(Page& page, webtest::TestRequest& r) {
    Answer answer;
    PageDescriptor& descriptor = answer.page;
    try {
        EXPECT_EQ(page.HandleRequest(descriptor), 0);
    } catch (const CExceptObj& e) {
        answer.thrown = true;
        answer.error = e.message.c_str();
        answer.field = e.formField.c_str();
        answer.line = e.lineNumber;
        answer.position = e.position;
    } catch (const HttpStatus& status) {
        answer.status = status.Code();
    }
    answer.xml = r.data.Document().GetDocumentText().c_str();
    return answer;
}

template <class Page>
Answer CallPage(CSmtpDB& db, Services& services, const Caller& caller, const std::string& token,
                const std::string& query, const std::string& posted = {}, const std::string& contentType = "text/xml") {
    const std::unique_ptr<webtest::TestRequest> r = NewRequest(db, services, caller, token, query, posted, contentType);
    Page page(r->data);
    return RunPage(page, *r);
}

// Every row of a query with one 64-bit parameter as text ("a|b|" a line,
// "--" after the last), for comparing what a request must leave alone.
inline std::string RowsText(CSmtpDB& db, const std::string& sql, int64_t param) {
    std::string text;
    DbCall call(db);
    auto& st = call.St();
    st.Prepare(sql);
    st.Set(1, param);
    st.Execute();
    while (st.Fetch()) {
        for (int i = 1; i <= st.Columns(); ++i) text += st.GetString(i) + "|";
        text += "\n";
    }
    return text + "--\n";
}

} // namespace pagetest
