#include "screening/spamd/SpamDConfig.h"

#include "foundation/files/FileHelpers.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Copies the regular files of `from` whose extension is `extension` (any
// when empty) that `to` lacks.
void CopyMissing(const fs::path& from, const fs::path& to, const std::string& extension) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        if (!extension.empty() && entry.path().extension() != extension) continue;
        fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::skip_existing, ec);
    }
}

// Spam is tagged, never wrapped: the daemon adds its X-Spam headers (the
// report among them, which the session log shows) to the message as it came,
// instead of sending back a report that carries the message as an attachment.
constexpr const char* kTagOnly = "report_safe 0";

// Whether a line of the configuration file sets `key` (comments aside).
bool SetsKey(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        const size_t after = start + key.size();
        if (after == line.size() || line[after] == ' ' || line[after] == '\t' || line[after] == '\r') return true;
    }
    return false;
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
    if (fs::is_empty(defaults, ec)) CopyMissing(systemRules, defaults, "");
    CopyMissing(siteConfig, rules, ".pre");
    const fs::path local = rules / "local.cf";
    if (!fs::exists(local)) {
        std::ofstream out(local);
        out << "use_bayes 1\n"
            << "bayes_path " << (folder / "bayes" / "bayes").string() << "\n"
            << kTagOnly << "\n";
        if (!out) return false;
    } else if (!SetsKey(local, "report_safe")) {
        // A file written before the line was: an administrator's own choice
        // of report_safe is kept, a missing one added.
        return qm::RewriteIniValue(local.string(), "report_safe", "0");
    }
    return true;
}
