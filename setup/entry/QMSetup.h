/* The C interface of libQMSetup.so, the library an installer loads to create
 * the database, the first domain and accounts, read and write settings,
 * check ports, paths and processes, and send the install survey.
 *
 * Texts are zero-terminated. Returned texts live in buffers of the library
 * that the next call of the same function overwrites. A failure is written as
 * one line on standard error and passed to the error callback when one is
 * set; the result is then the function's default. */
#ifndef QMSETUP_H
#define QMSETUP_H

#ifdef __cplusplus
/* No exception leaves the library: a failure is reported and answered with
 * the function's default. */
#define QMSETUP_NOEXCEPT noexcept
extern "C" {
#else
#define QMSETUP_NOEXCEPT
#endif

typedef void (*SetupErrorCallback)(const char* caption, const char* text);

/* Called with every failure from now on; NULL removes it. */
void SetErrorCallback(SetupErrorCallback callback) QMSETUP_NOEXCEPT;

/* Database of the installation in installDir (DBPath of the configuration
 * file, else installDir/App/Quillmere.fbd). CreateDB gives the new
 * database's administrator a random password and prints it once on standard
 * output as "Password of ADDRESS: PASSWORD". */
int CreateDB(const char* installDir) QMSETUP_NOEXCEPT;
const char* GetDBVersion(const char* installDir) QMSETUP_NOEXCEPT;
int GetExistingDBVersion(const char* installDir) QMSETUP_NOEXCEPT;
int GetNewDBVersion(void) QMSETUP_NOEXCEPT;
const char* GetSetting(const char* installDir, const char* section, const char* name) QMSETUP_NOEXCEPT;
int PutSetting(const char* installDir, const char* section, const char* name, const char* value) QMSETUP_NOEXCEPT;
int GetDomainCount(const char* installDir) QMSETUP_NOEXCEPT;

/* The first domain and accounts; each returns 0. */
int CreateFirstDomain(const char* installDir, const char* domainName) QMSETUP_NOEXCEPT;
int CreateFirstAdmin(const char* installDir, const char* realName, const char* mailbox, const char* email,
                     const char* password, const char* kind) QMSETUP_NOEXCEPT;
int CreateFirstMailServer(const char* installDir, const char* name, const char* server, const char* port,
                          const char* requireAuth, const char* logon, const char* password) QMSETUP_NOEXCEPT;
int CreateFirstAuthServer(const char* installDir, const char* name, const char* host, const char* port,
                          const char* requireLogon, const char* logon, const char* password,
                          const char* method) QMSETUP_NOEXCEPT;

/* Ports, processes and paths. TerminateProcessByName ends only processes
 * whose program file lies inside installDir. */
int IsPortInUse(int port) QMSETUP_NOEXCEPT;
const char* GetPortAppName(int port) QMSETUP_NOEXCEPT;
int TerminateProcessByName(const char* programName, const char* installDir) QMSETUP_NOEXCEPT;
int IsPathNTFS(const char* path) QMSETUP_NOEXCEPT;

/* The spam daemon's folders in installDir/SpamAssassin: empty default rules
 * filled from the system's SpamAssassin rules, the system's plug-in loaders,
 * and a local.cf that keeps the Bayes database inside the installation.
 * Existing files are kept. 1 on success. */
int PrepareSpamAssassin(const char* installDir) QMSETUP_NOEXCEPT;

/* Sends the survey to the address configured as SurveyURL (address must be
 * empty or that one). errorBuffer must hold 256 bytes. 1 when an error text
 * was written. */
int PostInstallSurvey(const char* address, const char* surveyFile, char* errorBuffer) QMSETUP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
