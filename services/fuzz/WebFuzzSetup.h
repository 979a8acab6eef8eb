#pragma once
// What the web fuzz targets share: a scratch Templates folder (so path
// resolution never looks at the real file system) and a decoder fed with
// one request.
#include "database/connection/GlobalSettings.h"
#include "foundation/files/FileMap.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/ExceptObj.h"
#include "services/HttpStatus.h"
#include "services/URLDecoder.h"
#include "testsupport/fuzz/FuzzScratch.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace webfuzz {

inline void PrepareFolders() {
    static bool done = [] {
        const std::string root = qmfuzz::ScratchPath("qmwebfuzz").string();
        std::filesystem::create_directories(root + "/Templates/dir");
        std::filesystem::create_directories(root + "/Temp");
        std::ofstream(root + "/Templates/index.htm") << "x";
        std::ofstream(root + "/Templates/x.DLL") << "x";
        GlobalSettings("Directories").SetString("Templates", root + "/Templates/");
        GlobalSettings("Directories").MergeChanges();
        qm::SetTempFolder(root + "/Temp/");
        return true;
    }();
    (void)done;
}

// Decodes one request whose body is `body`; a malformed posted document
// throws CExceptObj, one the server refuses (a document type, an entity) an
// HttpStatus, both of which a fuzz target expects.
inline void DecodeRequest(const char* query, const char* contentType, const std::string& body) {
    HttpRequest request;
    HttpResponse response;
    SetField(request.method, "POST");
    SetField(request.queryString, query);
    SetField(request.contentType, contentType);
    CFilemap store;
    if (!body.empty()) {
        store.Create(body.size());
        for (size_t done = 0; done < body.size();) {
            size_t n = store.Write(body.size() - done, done, body.data() + done);
            if (n == 0) return;
            done += n;
        }
    }
    request.bodyBytes = body.size();
    CSessionLog log;
    CISAPIData data;
    try {
        data.Init(&response, &log, &store, &request, nullptr);
        for (const auto& [name, field] : data.FormStore()) {
            UploadedFile file;
            if (data.SaveUploadedFile(name.c_str(), file) == 0) std::filesystem::remove(file.tempPath);
        }
    } catch (const CExceptObj&) {
    } catch (const HttpStatus&) {
    }
}

} // namespace webfuzz
