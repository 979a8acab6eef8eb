/*
 * Prepares the SpamAssassin folder tree under the given root: rule folders, a folder for the Bayes
 * database and a first local configuration. It can run again on an existing installation, since it
 * adds what is lacking and leaves present files as they are.
 */
#include "screening/SpamDConfig.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Copies the regular files of `from` whose extension is `extension` (any
// when empty) that `to` lacks.
void CopyMissing(const fs::path& from, const fs::path& to, const std::string& extension) {
    // With the error code, a source folder that is missing or cannot be opened gives an empty
    // range instead of an exception.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        if (!extension.empty() && entry.path().extension() != extension) continue;
        fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::skip_existing, ec);
    }
}

} // namespace

bool PrepareSpamAssassinFolder(const std::string& root, const std::string& systemRules, const std::string& siteConfig) {
    const fs::path folder = fs::path(root) / "SpamAssassin";
    const fs::path defaults = folder / "default_rules";
    const fs::path rules = folder / "rules";
    std::error_code ec;
    for (const fs::path& p : {defaults, rules, folder / "bayes"}) {
        fs::create_directories(p, ec);
        if (!fs::is_directory(p)) return false;
    }
    // spamd's children may run as another account and must read the rules.
    for (const fs::path& p : {folder, defaults, rules})
        fs::permissions(p,
                        fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec,
                        fs::perm_options::add, ec);
    // The system rules go only into an empty folder; once it holds any file, none are added.
    if (fs::is_empty(defaults, ec)) CopyMissing(systemRules, defaults, "");
    CopyMissing(siteConfig, rules, ".pre");
    const fs::path local = rules / "local.cf";
    if (!fs::exists(local)) {
        std::ofstream out(local);
        // bayes_path is a prefix for file names and not a folder, so "bayes" stands twice: the
        // folder, then the start of each file's name.
        out << "use_bayes 1\n"
            << "bayes_path " << (folder / "bayes" / "bayes").string() << "\n";
        if (!out) return false;
    }
    return true;
}
