// Exported C functions of the installer library.
#include "setup/entry/QMSetup.h"

#include "foundation/files/DateTime.h"
#include "screening/LayerWiring.h"
#include "screening/spamd/SpamDConfig.h"
#include "services/MaintenanceClock.h"
#include "setup/ExportGuard.h"
#include "setup/FirstAccounts.h"
#include "setup/InstallSurvey.h"
#include "setup/ProcessTermination.h"
#include "setup/SetupDatabase.h"
#include "setup/SetupErrors.h"
#include "setup/SetupText.h"
#include "setup/TcpPorts.h"
#include "setup/VolumeType.h"
#include "setup/entry/SetupRoot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

// Gives an installer plain C functions over the C++ helpers in qmsetup. Loading the library runs
// StartLibrary, which wires the layers and builds the one SetupRoot, and the exports take their
// error reporter from that root. Apart from SetErrorCallback and GetNewDBVersion, each export runs
// its work inside Guarded with its own name and a fallback result, so a failure ends as a report
// and a default value instead of an exception in the caller. The exports that return text point
// into the global buffers below.
#define QMSETUP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qmsetup::ArgText;
using qmsetup::Guarded;

// Serves both as Guarded's fallback and as the buffer's starting value in GetPortAppName; as a
// literal it stays valid even when filling the buffer fails.
constexpr const char* kUnknownApplication = "Unknown Application";

// Result buffers, one per export that returns text; not guarded, the
// installer calls from one thread.
std::string g_versionBuffer;
// Empty until a first read succeeds, so a GetSetting that fails before then returns "" and not a
// null pointer.
std::string g_settingBuffer;
std::string g_portAppBuffer;

// The library has no main: the installer loads it and calls its exports by
// name, without a handle to pass, so its one root lives as long as the
// library does.
SetupRoot& Root() {
    // Built on the first call and shared by all later ones; StartLibrary makes that first call.
    static SetupRoot root;
    return root;
}

const qmsetup::SetupErrors& Errors() { return Root().Errors(); }

// Has to run before a port is cast to uint16_t: 65616 would otherwise wrap to 80 and the answer
// would be about another port. 0 and 65535 both pass.
bool PortArgumentFits(int port, const char* caller) {
    if (port >= 0 && port <= 0xFFFF) return true;
    Errors().Report(caller, "Not a TCP port: " + std::to_string(port));
    return false;
}

} // namespace

// The library's layers are wired and its root made when the installer loads
// it, before any export runs.
__attribute__((constructor)) static void StartLibrary() {
    // Wiring comes first, so the layers are already connected when the root is constructed.
    WireLayersUpToScreening();
    Root();
}

QMSETUP_EXPORT void SetErrorCallback(SetupErrorCallback callback) QMSETUP_NOEXCEPT {
    Root().Errors().SetCallback(callback);
}

// The administrator's password is shown here once, on standard output,
// and kept nowhere else in the clear.
QMSETUP_EXPORT int CreateDB(const char* installDir) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "CreateDB", 0, [&] {
        // Without a new database no password is set or printed. Both outcomes return 0, so the
        // caller learns of a failure from the report, not from the result.
        if (!qmsetup::CreateSetupDatabase(Errors(), ArgText(installDir))) return 0;
        if (const auto logon = qmsetup::GiveFirstAdminPassword(Errors(), installDir)) {
            std::printf("Password of %s: %s\n", logon->address.c_str(), logon->password.c_str());
            // Standard output is fully buffered when it goes to a pipe or file; the flush hands
            // the line over now instead of at the exit of the installer's process.
            std::fflush(stdout);
        }
        return 0;
    });
}

QMSETUP_EXPORT const char* GetDBVersion(const char* installDir) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "GetDBVersion", "0", [&] {
        // Reset first, so that a failed read answers "0" and not the version an earlier call left
        // behind.
        g_versionBuffer.assign(1, '0');
        if (auto version = qmsetup::ReadDatabaseVersionText(Errors(), ArgText(installDir))) g_versionBuffer = *version;
        return g_versionBuffer.c_str();
    });
}

QMSETUP_EXPORT int GetExistingDBVersion(const char* installDir) QMSETUP_NOEXCEPT {
    // 0 stands for a version that could not be read as well as for a caught failure.
    return Guarded(Errors(), "GetExistingDBVersion", 0,
                   [&] { return qmsetup::ReadDatabaseVersion(Errors(), ArgText(installDir)).value_or(0); });
}

QMSETUP_EXPORT int GetNewDBVersion() QMSETUP_NOEXCEPT { return qmsetup::NewDatabaseVersion(); }

QMSETUP_EXPORT const char* GetSetting(const char* installDir, const char* section, const char* name) QMSETUP_NOEXCEPT {
    // After a failure the buffer keeps what the previous call returned.
    Guarded(Errors(), "GetSetting", 0, [&] {
        if (auto value = qmsetup::ReadGlobalSetting(Errors(), ArgText(installDir), ArgText(section), ArgText(name)))
            g_settingBuffer = *value;
        return 0;
    });
    // Returned outside Guarded, whose own result is unused here, so the caller gets a valid
    // pointer on every path. A later call changes the text behind it; copy it before asking for a
    // second setting.
    return g_settingBuffer.c_str();
}

QMSETUP_EXPORT int PutSetting(const char* installDir, const char* section, const char* name,
                              const char* value) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "PutSetting", 0, [&] {
        // Only the value goes through AnsiToUtf8Str; the section and the name are passed on as
        // they come.
        qmsetup::WriteGlobalSetting(Errors(), ArgText(installDir), ArgText(section), ArgText(name),
                                    qmsetup::AnsiToUtf8Str(value));
        return 0;
    });
}

QMSETUP_EXPORT int GetDomainCount(const char* installDir) QMSETUP_NOEXCEPT {
    // A count that cannot be read also gives 0, the same answer as a database without domains.
    return Guarded(Errors(), "GetDomainCount", 0,
                   [&] { return qmsetup::CountSetupDomains(Errors(), ArgText(installDir)).value_or(0); });
}

QMSETUP_EXPORT int CreateFirstDomain(const char* installDir, const char* domainName) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "CreateFirstDomain", 0, [&] {
        qmsetup::CreateFirstDomain(Errors(), installDir, domainName);
        return 0;
    });
}

QMSETUP_EXPORT int CreateFirstAdmin(const char* installDir, const char* realName, const char* mailbox,
                                    const char* email, const char* password, const char* kind) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "CreateFirstAdmin", 0, [&] {
        // The arguments go on as raw pointers, without ArgText, so handling a null one is up to
        // the helper. The same holds for the other CreateFirst exports.
        qmsetup::CreateFirstAdmin(Errors(), installDir, realName, mailbox, email, password, kind);
        return 0;
    });
}

QMSETUP_EXPORT int CreateFirstMailServer(const char* installDir, const char* name, const char* server, const char* port,
                                         const char* requireAuth, const char* logon,
                                         const char* password) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "CreateFirstMailServer", 0, [&] {
        qmsetup::CreateFirstMailServer(Errors(), installDir, name, server, port, requireAuth, logon, password);
        return 0;
    });
}

QMSETUP_EXPORT int CreateFirstAuthServer(const char* installDir, const char* name, const char* host, const char* port,
                                         const char* requireLogon, const char* logon, const char* password,
                                         const char* method) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "CreateFirstAuthServer", 0, [&] {
        qmsetup::CreateFirstAuthServer(Errors(), installDir, name, host, port, requireLogon, logon, password, method);
        return 0;
    });
}

QMSETUP_EXPORT int IsPortInUse(int port) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "IsPortInUse", 0, [&] {
        // A number outside the port range is reported and then answered like a free port, with 0.
        if (!PortArgumentFits(port, "IsPortInUse")) return 0;
        return qmsetup::FindTcpPortOwner(Errors(), static_cast<uint16_t>(port), "IsPortInUse").inUse ? 1 : 0;
    });
}

QMSETUP_EXPORT const char* GetPortAppName(int port) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "GetPortAppName", kUnknownApplication, [&] {
        // Set before the port check, so a rejected port or an owner without a known program name
        // yields this text and not the previous call's program.
        g_portAppBuffer = kUnknownApplication;
        if (!PortArgumentFits(port, "GetPortAppName")) return g_portAppBuffer.c_str();
        const qmsetup::TcpPortOwner owner =
            qmsetup::FindTcpPortOwner(Errors(), static_cast<uint16_t>(port), "GetPortAppName");
        if (!owner.programName.empty()) g_portAppBuffer = owner.programName;
        return g_portAppBuffer.c_str();
    });
}

QMSETUP_EXPORT int TerminateProcessByName(const char* programName, const char* installDir) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "TerminateProcessByName", 0, [&] {
        return qmsetup::TerminateInstalledProcesses(Errors(), ArgText(programName), ArgText(installDir));
    });
}

QMSETUP_EXPORT int IsPathNTFS(const char* path) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "IsPathNTFS", 0, [&] { return qmsetup::IsNtfsPath(Errors(), ArgText(path)); });
}

QMSETUP_EXPORT int PrepareSpamAssassin(const char* installDir) QMSETUP_NOEXCEPT {
    return Guarded(Errors(), "PrepareSpamAssassin", 0, [&] {
        const std::string root = ArgText(installDir);
        // An empty folder name is turned away before anything is prepared.
        // PrepareSpamAssassinFolder is given no error reporter, so its failure is reported here.
        // Unlike in the CreateFirst exports, 0 means failure.
        if (!root.empty() && PrepareSpamAssassinFolder(root)) return 1;
        Errors().Report("PrepareSpamAssassin", "cannot prepare the SpamAssassin folders in \"" + root + "\"");
        return 0;
    });
}

QMSETUP_EXPORT int PostInstallSurvey(const char* address, const char* surveyFile, char* errorBuffer) QMSETUP_NOEXCEPT {
    // Done ahead of Guarded, so the caller reads an empty string after a success and also when the
    // work below is cut short. A null buffer is accepted and simply gets no text.
    if (errorBuffer) errorBuffer[0] = '\0';
    return Guarded(Errors(), "PostInstallSurvey", 0, [&] {
        const qmsetup::SurveyResult result = qmsetup::RunInstallSurvey(
            ArgText(address), ArgText(surveyFile), qm::SystemTimeToUnix(Root().Get().clock->UtcNow()));
        if (result.error.empty()) return 0;
        Errors().Report("PostInstallSurvey", result.error);
        if (errorBuffer) {
            // One byte is kept for the terminator: with the 256 bytes QMSetup.h asks for, a
            // 300-character error is cut to 255 and the zero lands at index 255. memcpy adds no
            // terminator itself.
            const size_t length = std::min(result.error.size(), qmsetup::kSurveyErrorBufferSize - 1);
            std::memcpy(errorBuffer, result.error.data(), length);
            errorBuffer[length] = '\0';
        }
        return result.counted ? 1 : 0;
    });
}
