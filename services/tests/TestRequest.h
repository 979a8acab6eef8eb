#pragma once
// One decoded request for tests that call pages or the look-ups directly:
// method, query, an optional body of the given type, a connection and the
// program's parts (by default a test program of the request's own).
#include "foundation/files/FileMap.h"
#include "foundation/log/SessionLog.h"
#include "services/URLDecoder.h"
#include "testsupport/TestProgram.h"

#include <string>

namespace webtest {

struct TestRequest {
    TestRequest(const std::string& method, const std::string& query, const std::string& body = {},
                const std::string& contentType = {}, CSmtpDB* db = nullptr, Services* services = nullptr) {
        SetField(http.method, method);
        SetField(http.path, "/Quillmere.dll");
        SetField(http.queryString, query);
        SetField(http.contentType, contentType);
        SetField(http.clientAddress, "127.0.0.1");
        if (!body.empty()) {
            file.Create(body.size());
            for (size_t done = 0; done < body.size();) done += file.Write(body.size() - done, done, body.data() + done);
        }
        http.bodyBytes = body.size();
        data.Init(&response, &log, &file, &http, db, services ? services : &program.Get());
        log.Clear(); // the request's own "View:" line
    }
    qmtest::TestProgram program;
    HttpRequest http;
    HttpResponse response;
    CSessionLog log;
    CFilemap file;
    CISAPIData data;
};

} // namespace webtest
