// Bayes training of the local spam daemon from the two learning folders.
// The steps run here, with sa-learn started from an argument vector, so no
// folder or file name is ever read by a shell.
#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Messages.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/log/Log.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ChildProcess.h"
#include "screening/spamd/SpamDConfig.h"
#include "screening/spamd/SpamDSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLearnTimeMs = 2 * 60 * 60 * 1000;
constexpr size_t kFilesPerRun = 500; // keeps each argument vector well inside the system's limit

bool HasExtension(const fs::path& file, const char* extension) {
    return StringEquals(file.extension().string(), extension);
}

void AppendLine(const std::string& file, const std::string& line) {
    std::ofstream out(file, std::ios::app);
    out << line << "\n";
}

// sa-learn reads its file arguments in its own way (it drops quotes, for
// one), so it only ever sees plain names inside the folder it runs in.
bool PlainName(const std::string& name) {
    if (name.empty() || name[0] == '-' || name[0] == '.') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Clears the folder for learning and answers the names of the messages to
// learn from.
std::vector<std::string> PrepareFolder(const std::string& folder, int64_t sizeLimit) {
    std::vector<std::string> messages;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        const fs::path& path = entry.path();
        if (HasExtension(path, ".rte")) {
            fs::remove(path, ec);
        } else if (HasExtension(path, ".msg")) {
            if (sizeLimit > 0 && int64_t(entry.file_size(ec)) > sizeLimit)
                fs::remove(path, ec);
            else if (PlainName(path.filename().string()))
                messages.push_back(path.filename().string());
        }
    }
    return messages;
}

// Runs sa-learn over the files in batches; false when a run failed.
bool RunSaLearn(const char* kind, const std::string& messageFolder, const std::vector<std::string>& files,
                const std::string& runLog, bool* started) {
    const std::string folder = CSpamDConfig::SpamAssassinFolder();
    for (size_t at = 0; at < files.size(); at += kFilesPerRun) {
        qm::ChildOptions options;
        options.argv = {ProgramSetting("SaLearnPath", "/usr/bin/sa-learn"), kind,
                        "--configpath=" + folder + "default_rules", "--siteconfigpath=" + folder + "rules"};
        const size_t end = std::min(files.size(), at + kFilesPerRun);
        options.argv.insert(options.argv.end(), files.begin() + long(at), files.begin() + long(end));
        options.workingDir = messageFolder;
        options.output = qm::ChildOutput::File;
        options.outputPath = runLog;
        options.wallTimeMs = kLearnTimeMs;
        qm::ChildProcess child;
        if (!child.Start(options)) {
            *started = false;
            return false;
        }
        if (!child.Finish(&CSpamDConfig::Instance().StopEvent()).Succeeded()) return false;
    }
    return true;
}

// One folder's part of the pass: the log lines, the clean-up and sa-learn.
bool LearnFolder(const std::string& folder, const char* title, const char* kind, int64_t sizeLimit,
                 const std::string& runLog, std::vector<std::string>& learned, bool* started) {
    if (folder.empty()) return true;
    AppendLine(runLog, std::string(title) + folder);
    const std::vector<std::string> files = PrepareFolder(folder, sizeLimit);
    if (!RunSaLearn(kind, folder, files, runLog, started)) return false;
    for (const std::string& name : files) learned.push_back(folder + "/" + name);
    return true;
}

// An administrator's own learning program: used only when no one but its
// owner may change it.
bool UsableOwnScript(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (st.st_mode & S_IXUSR) != 0;
}

// Turns use_bayes on for the run when the settings keep it off, and off
// again on every way out.
class BayesSwitch {
public:
    explicit BayesSwitch(bool needed) : file_(CSpamDConfig::SpamAssassinFolder() + "rules/local.cf"), on_(needed) {
        if (on_) qm::RewriteIniValue(file_, "use_bayes", "1");
    }
    ~BayesSwitch() {
        if (on_) qm::RewriteIniValue(file_, "use_bayes", "0");
    }

private:
    std::string file_;
    bool on_;
};

// Copies the run log into the learning log with stamps and the System log.
void CopyRunLog(const std::string& runLog, const std::string& learnLog) {
    std::ifstream in(runLog);
    std::ofstream out(learnLog, std::ios::app);
    const std::string stamp = qm::FormatDate(int64_t(std::time(nullptr)), true);
    if (out) out << stamp << "\n";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        LogLine(line, LogSystem);
        if (out) out << stamp << "  " << line << "\n";
    }
    if (out) std::remove(runLog.c_str());
}

std::string TrimmedFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

} // namespace

bool CSpamDConfig::LearnBayes() {
    LogLanguageText(1164);
    const CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
    if (!settings.GetBool("LocalSpamD", false)) {
        LogLanguageText(1416);
        return false;
    }
    const CGlobalSettingsMap& directories = GlobalSettings("Directories");
    const std::string spam = TrimmedFolder(directories.GetString("BayesSpam"));
    const std::string ham = TrimmedFolder(directories.GetString("BayesHam"));
    if (spam.empty() && ham.empty()) {
        LogLanguageText(1219);
        return false;
    }
    for (const std::string& folder : {spam, ham})
        if (!folder.empty()) qm::CreateDirectoryPath(folder);

    const int64_t sizeLimit = settings.GetBool("LearnSizeLimit", false) ? settings.GetInt("LearnSizeLimitBytes", 0) : 0;
    const std::string logs = DirectorySetting("LogFiles", "Logs/");
    qm::CreateDirectoryPath(logs);
    const std::string runLog = logs + "BayesLearning.log";
    const std::string learnLog = logs + "BayesianLearning.log";
    // An earlier run log is kept as the learning log, never over it.
    ::renameat2(AT_FDCWD, runLog.c_str(), AT_FDCWD, learnLog.c_str(), RENAME_NOREPLACE);

    bool ok = true;
    bool started = true;
    {
        BayesSwitch bayes(!settings.GetBool("EnableBayes", false));
        const std::string ownScript = InstallRoot() + "MyLearn.sh";
        if (UsableOwnScript(ownScript)) {
            qm::ChildOptions options;
            options.argv = {ownScript};
            options.workingDir = InstallRoot();
            options.output = qm::ChildOutput::File;
            options.outputPath = runLog;
            options.wallTimeMs = kLearnTimeMs;
            qm::ChildProcess child;
            started = child.Start(options);
            ok = started && child.Finish(&CSpamDConfig::Instance().StopEvent()).Succeeded();
        } else {
            AppendLine(runLog, "Performing Bayesian learning");
            std::vector<std::string> learned;
            ok = LearnFolder(spam, "Learning from Spam folder: ", "--spam", sizeLimit, runLog, learned, &started) &&
                 LearnFolder(ham, "Learning from Ham folder: ", "--ham", sizeLimit, runLog, learned, &started);
            AppendLine(runLog, "--- End Bayesian learning results");
            // The corpus goes only once it was learned; a failed run keeps it.
            if (ok) {
                for (const std::string& file : learned) std::remove(file.c_str());
            }
        }
    }
    if (!started) {
        LogLanguageText(1228);
        return false;
    }
    CopyRunLog(runLog, learnLog);
    LogLanguageText(1163);
    if (!ok) return false;
    CSmtpDB db;
    if (!OpenDatabase(db) || !MarkBayesLearned(db)) {
        LogLanguageText(1240);
        return false;
    }
    return true;
}
