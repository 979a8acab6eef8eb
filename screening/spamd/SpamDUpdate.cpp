// Rule updates of the local spam daemon: Debian's sa-update, and a rule
// archive from the administrator's update server. Nothing downloaded is ever
// run: an archive may only add ".cf" rule files, which must pass
// spamassassin --lint before they replace the rules in use.
#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/log/Log.h"
#include "foundation/net/HttpsDownload.h"
#include "platform/ChildProcess.h"
#include "screening/spamd/SpamDConfig.h"
#include "screening/spamd/SpamDSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// DownloadFile applies this cap to the small version file as well as to the archive; it works out
// at 33,554,432 bytes.
constexpr int64_t kMaxDownloadBytes = 32 * 1024 * 1024;
// Thirty minutes, 1,800,000 ms, as the time limit for one run of sa-update and for one lint run.
constexpr uint32_t kToolTimeMs = 30 * 60 * 1000;
// The closing slash is part of the match: without it a name such as
// "SpamAssassin/default_rules2/a.cf" would count as lying inside the rules folder.
constexpr std::string_view kRulesPrefix = "SpamAssassin/default_rules/";

// Results of StageRulesArchive (shown with text 1775).
enum StageResult {
    // Must stay 0 and apart from the others: UpdateRules takes any other value as a refusal and
    // puts the number into text 1775.
    kStaged = 0,
    kUnreadable = 1,
    kBadEntry = 2,
    kTooLarge = 3,
    kLoadsCode = 4,
    // Comes from InstallRulesArchive, which lints after staging; StageRulesArchive itself does not
    // return it.
    kLintFailed = 5,
    kWriteFailed = 6,
};

// A rule line that would make SpamAssassin load Perl code.
bool LoadsPlugin(const std::string& text) {
    // Looks at the first word of each line, whatever its indentation and letter case. A
    // "loadplugin" later in a line, as in a comment or a description, does not count.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        // Ten characters are enough for "loadplugin", the longer of the two words. The line "
        // LoadPlugin Evil" gives "loadplugin" after lower-casing. As only the beginning is
        // compared, a longer word that starts with "tryplugin" is refused too.
        std::string word = line.substr(start, 10);
        // The cast is needed because tolower is undefined for negative values, which a plain char
        // above 127 may have.
        for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (word.rfind("loadplugin", 0) == 0 || word.rfind("tryplugin", 0) == 0) return true;
    }
    return false;
}

// The part of an entry's name below the rules folder; nothing for a name
// outside it or one that could leave it.
std::optional<std::string> RulesRelativePath(std::string name) {
    // The empty test has to come first, since name[0] here and name.back() below need at least one
    // character.
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return std::nullopt;
    std::istringstream parts(name);
    std::string part;
    // Compares whole path parts, so "../x.cf" is refused while a file called "a..b.cf" is not.
    while (std::getline(parts, part, '/'))
        if (part == ".." || part == ".") return std::nullopt;
    // With a slash at the end, files and folders can be compared with the prefix alike:
    // "SpamAssassin" becomes "SpamAssassin/", which the prefix starts with, and so gives an empty
    // result.
    if (name.back() != '/') name += '/';
    // The folders above the rules folder may be listed as entries of their own.
    if (std::string(kRulesPrefix).rfind(name, 0) == 0) return std::string();
    if (name.rfind(kRulesPrefix, 0) != 0) return std::nullopt;
    // "SpamAssassin/default_rules/80_qm.cf" has become "SpamAssassin/default_rules/80_qm.cf/",
    // which leaves "80_qm.cf/" here and "80_qm.cf" once the added slash is dropped. The remainder
    // can't be empty at this point, because a name equal to the prefix has already returned above.
    std::string rest = name.substr(kRulesPrefix.size());
    rest.pop_back();
    return rest;
}

bool WriteNewFile(const std::string& path, const std::string& data) {
    // O_TRUNC lets an archive file replace the copied rule file of the same name. O_NOFOLLOW makes
    // the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // close comes first in the expression so that the descriptor is released even when the write
    // failed. Its own error counts as a failure too.
    return ::close(fd) == 0 && ok;
}

struct ArchiveCloser {
    // Lets the unique_ptr in StageRulesArchive free the reader on each of its many early returns.
    void operator()(archive* a) const { archive_read_free(a); }
};

void LogUpdateLine(const char* what) {
    LogLine(std::string("Checking for heuristic rule updates: ") + what, LogSystem);
}

} // namespace

std::string SpamRulesArchiveUrl(const std::string& updateUrl) {
    const size_t scheme = updateUrl.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = updateUrl.rfind('/');
    // Without a path the archive sits at the server's top.
    std::string base = slash == std::string::npos || slash < hostStart ? updateUrl : updateUrl.substr(0, slash);
    if (base.empty() || base.back() != '/') base += '/';
    return base + "spamassassinupdate.zip";
}

// Unpacks entry by entry into staging/default_rules and stops at the first one that breaks a rule.
// Files written before that stay there, so the caller must discard the staging folder on any
// result but kStaged.
int StageRulesArchive(const std::string& archivePath, const std::string& staging, std::string* why,
                      const RulesArchiveLimits& limits) {
    auto fail = [why](int result, const std::string& reason) {
        if (why) *why = reason;
        return result;
    };
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    // Only zip and tar, the latter plain or gzipped, are registered with libarchive; other formats
    // end as kUnreadable.
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
        return fail(kUnreadable,
                    archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");
    const std::string target = staging + "/default_rules";
    std::error_code ec;
    // No error when the folder exists, which is the usual case after InstallRulesArchive has
    // copied the current rules into it.
    fs::create_directories(target, ec);
    if (ec) return fail(kWriteFailed, ec.message());

    size_t entries = 0;
    int64_t total = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings from libarchive are refused like errors, since only ARCHIVE_OK passes.
        if (r != ARCHIVE_OK) return fail(kUnreadable, archive_error_string(reader.get()));
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        // Folders count as well. With a limit of 3 the fourth entry is refused.
        if (++entries > limits.maxEntries) return fail(kTooLarge, "too many entries");
        const auto rel = RulesRelativePath(name);
        if (!rel) return fail(kBadEntry, "entry outside the rules folder: " + name);
        const mode_t type = archive_entry_filetype(entry);
        // Links are asked for separately from the type, because a hard link may carry the type of
        // a regular file.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFDIR && type != AE_IFREG))
            return fail(kBadEntry, "not a plain file or folder: " + name);
        if (type == AE_IFDIR) {
            if (!rel->empty()) fs::create_directories(target + "/" + *rel, ec);
            if (ec) return fail(kWriteFailed, ec.message());
            continue;
        }
        // An empty relative path here is a regular file that bears the name of the rules folder or
        // of one above it.
        if (rel->empty() || !rel->ends_with(".cf")) return fail(kBadEntry, "not a .cf rule file: " + name);
        // A header may leave the size out. It then counts as 0 here, and the read loop below does
        // the limiting by the bytes that really arrive.
        const int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (size > limits.maxEntryBytes || total + size > limits.maxTotalBytes)
            return fail(kTooLarge, "too large: " + name);
        std::string data;
        char buffer[16384];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n < 0) return fail(kUnreadable, archive_error_string(reader.get()));
            if (n == 0) break;
            // Checked after each block, so the text held in memory passes a limit by no more than
            // one buffer of 16,384 bytes.
            data.append(buffer, size_t(n));
            if (int64_t(data.size()) > limits.maxEntryBytes || total + int64_t(data.size()) > limits.maxTotalBytes)
                return fail(kTooLarge, "too large: " + name);
        }
        total += int64_t(data.size());
        if (LoadsPlugin(data)) return fail(kLoadsCode, "loads a plug-in: " + name);
        const fs::path file = fs::path(target) / *rel;
        // An archive need not list its folders, so the parent of a nested rule file may not exist
        // yet.
        fs::create_directories(file.parent_path(), ec);
        if (ec || !WriteNewFile(file.string(), data)) return fail(kWriteFailed, "cannot write " + file.string());
    }
    return kStaged;
}

// Callers take a result of 0 or less as a failure.
int64_t DownloadFile(const std::string& localFile, const std::string& url) {
    qm::HttpsDownloadOptions options;
    options.caFile = ProgramSetting("UpdateCAFile", "");
    options.userAgent = "ROVozever";
    options.maxBytes = kMaxDownloadBytes;
    // Hands the manager's stop event to the download, so that a shutdown can end a transfer under
    // way.
    options.cancel = [] { return CSpamDConfig::Instance().StopEvent().IsSet(); };
    return qm::HttpsDownload(localFile, url, options);
}

// True means that sa-update ran and either installed rules or found none newer. Only an
// installation sets the restart event. UpdateRules ignores the result and goes on to the archive
// either way.
bool RunSaUpdate() {
    if (!GlobalSettings("SpamDConfig").GetBool("SAUpdate", false)) return false;
    LogUpdateLine("Executing SA-Update.exe");
    const std::string folder = CSpamDConfig::SpamAssassinFolder();
    // Updates are checked against Debian's keyring: no --nogpg.
    qm::ChildOptions options;
    options.argv = {ProgramSetting("SaUpdatePath", "/usr/bin/sa-update"), "--updatedir=" + folder + "default_rules"};
    options.workingDir = folder;
    options.wallTimeMs = kToolTimeMs;
    qm::ChildProcess child;
    if (!child.Start(options)) {
        LogUpdateLine("Unable to execute SA-Update.exe");
        return false;
    }
    const qm::ChildExit exit = child.Finish(&CSpamDConfig::Instance().StopEvent());
    if (exit.Succeeded()) {
        LogUpdateLine("SA-Update.exe sucessfully downloaded and installed update");
        CSpamDConfig::Instance().RestartEvent().Set();
        return true;
    }
    // sa-update exits with 1 when there is nothing new, which is a success without a restart.
    if (exit.exited && exit.code == 1) {
        LogUpdateLine("SA-Update.exe reported that no update was available");
        return true;
    }
    if (!exit.exited || exit.code > 3) LogUpdateLine("Error occurred while attempting to download and extract updates");
    return false;
}

namespace {

// Checks the candidate folder together with the site's own "rules" folder. A tool that can't be
// started, is stopped or runs out of time counts as failed.
bool LintRules(const std::string& rulesFolder) {
    qm::ChildOptions options;
    options.argv = {ProgramSetting("SpamAssassinPath", "/usr/bin/spamassassin"), "--lint",
                    "--configpath=" + rulesFolder, "--siteconfigpath=" + CSpamDConfig::SpamAssassinFolder() + "rules"};
    options.workingDir = CSpamDConfig::SpamAssassinFolder();
    options.wallTimeMs = kToolTimeMs;
    qm::ChildProcess child;
    return child.Start(options) && child.Finish(&CSpamDConfig::Instance().StopEvent()).Succeeded();
}

// Copies the rules in use into the staging folder, lays the archive over
// them, lints the result and swaps it in; the old rules are left in staging.
int InstallRulesArchive(const std::string& archivePath, const std::string& staging) {
    const std::string current = CSpamDConfig::SpamAssassinFolder() + "default_rules";
    std::error_code ec;
    // On a first installation there is nothing to copy. Otherwise this must come before the
    // unpacking, or the copy would meet the archive's files.
    if (fs::is_directory(current)) fs::copy(current, staging + "/default_rules", fs::copy_options::recursive, ec);
    if (ec) return kWriteFailed;
    std::string why;
    const int staged = StageRulesArchive(archivePath, staging, &why);
    if (staged != kStaged) {
        LogLine("Spam rule archive refused: " + why, LogSystem);
        return staged;
    }
    if (!LintRules(staging + "/default_rules")) return kLintFailed;
    const std::string fresh = staging + "/default_rules";
    // An exchange needs both folders to exist, so the first installation uses a plain rename.
    if (!fs::exists(current)) return std::rename(fresh.c_str(), current.c_str()) == 0 ? kStaged : kWriteFailed;
    // The exchange is one atomic step: at no moment is the rules folder missing or half filled. It
    // works only within one file system, which is why the staging folder is made under the same
    // SpamAssassin path.
    return ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0 ? kStaged
                                                                                                 : kWriteFailed;
}

} // namespace

// Runs sa-update first, then compares the offered version with the installed one, and fetches,
// stages, lints and swaps in the archive. The result speaks only of the archive: it is false when
// sa-update alone brought new rules, for which RunSaUpdate has already set the restart event.
bool CSpamDConfig::UpdateRules() {
    RunSaUpdate();
    CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
    const std::string url = settings.GetString("UpdateURL");
    if (url.empty()) return false;
    LogLanguageText(1172, url.c_str());

    const std::string temp = DirectorySetting("Temp", "Temp/");
    qm::CreateDirectoryPath(temp);
    const std::string ini = temp + "saupdate.ini";
    std::remove(ini.c_str());
    if (DownloadFile(ini, url) <= 0) {
        LogLanguageText(1222, url.c_str());
        return false;
    }
    const int offered = std::atoi(qm::ReadWiseUpdateValue(ini, "Version").c_str());
    std::remove(ini.c_str());
    // With 7 installed, an offer of 7 stops here and 8 goes on. An offer of 0, which atoi also
    // gives for text without a number, skips the comparison.
    if (offered != 0 && settings.GetInt("UpdateVersion", 0) >= offered) {
        LogLanguageText(1287);
        return false;
    }

    const std::string zip = temp + "saupdate.zip";
    std::remove(zip.c_str());
    if (DownloadFile(zip, SpamRulesArchiveUrl(url)) <= 0) {
        LogLanguageText(1227);
        return false;
    }
    std::string staging = SpamAssassinFolder() + ".staging-XXXXXX";
    int result = kWriteFailed;
    // mkdtemp writes the final name over the six X in place, so the string must be writable. If it
    // fails, the result keeps its starting value kWriteFailed.
    if (::mkdtemp(staging.data())) {
        result = InstallRulesArchive(zip, staging);
        std::error_code ec;
        // After a successful exchange this deletes the replaced rules; after a refusal it deletes
        // the rejected ones.
        fs::remove_all(staging, ec);
    }
    std::remove(zip.c_str());
    if (result != kStaged) {
        LogLanguageText(1775, result);
        return false;
    }

    CSmtpDB db;
    if (OpenDatabase(db)) {
        // Stored only after the swap, so a refused archive leaves the old number and is tried
        // again by the next call.
        settings.SetInt("UpdateVersion", offered);
        settings.Save(&db);
    }
    restart_.Set();
    LogLanguageText(1288);
    return true;
}
