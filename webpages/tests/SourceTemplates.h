#pragma once
// The source tree's templates folder as the one in use while it lives: a
// save reads the lists its fields offer from the templates the page renders
// from. The folder in use before comes back at the end.
#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"

#include <string>

namespace pagetest {

class SourceTemplatesInUse {
public:
    SourceTemplatesInUse() : saved_(GlobalSettings("Directories").GetString("Templates")) {
        Use(std::string(QM_SOURCE_DIR) + "/Templates/");
    }
    ~SourceTemplatesInUse() { Use(saved_); }
    SourceTemplatesInUse(const SourceTemplatesInUse&) = delete;
    SourceTemplatesInUse& operator=(const SourceTemplatesInUse&) = delete;

private:
    static void Use(const std::string& folder) {
        CGlobalSettingsMap& directories = GlobalSettings("Directories");
        directories.SetString("Templates", folder);
        directories.MergeChanges();
    }
    std::string saved_;
};

} // namespace pagetest
