#pragma once
// A private installation root for one test (mode 0755, as the engine wants
// folders it loads code from), with the project's language texts; the old
// root comes back and the folder goes with the object.
#include "foundation/config/EngineServices.h"
#include "testsupport/ProjectTexts.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qmtest {

class TempInstallRoot {
public:
    explicit TempInstallRoot(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        chmod(path_.c_str(), 0755);
        savedRoot_ = InstallRoot();
        SetInstallRoot(path_);
        UseProjectLanguageTexts();
    }
    ~TempInstallRoot() {
        SetInstallRoot(savedRoot_);
        ForgetProjectLanguageTexts();
        std::filesystem::remove_all(path_);
    }
    TempInstallRoot(const TempInstallRoot&) = delete;
    TempInstallRoot& operator=(const TempInstallRoot&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string savedRoot_;
};

} // namespace qmtest
