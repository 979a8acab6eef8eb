// The list import on a CSV file of LINES lines through the real Firebird
// server, for scripts/bench/csv-import.sh: "import" runs the CSV import of
// the list page on the file, "floor" writes the same rows with a plain loop
// over WriteListEntry. Prints one line:
//   <mode> <lines> <seconds> <lines per second> <peak RSS before, KB> <peak RSS after, KB>
// Needs ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR as the tests do.
#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/DbTestEnv.h"
#include "database/screendata/Lists.h"
#include "screening/LayerWiring.h"
#include "services/tests/TestRequest.h"
#include "testsupport/TestSupport.h"
#include "webpages/CSVImportExport.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string Host(long n) { return "host" + std::to_string(n) + ".example.test"; }

// The list import as the page runs it: domain's white list of hosts.
class BenchImport : public CCSVImportExport {
public:
    BenchImport(CISAPIData& request, int64_t domainId, const std::string& file) : CCSVImportExport(request) {
        m_importKind = kImportLists;
        m_defaultListType = StoredNumber(ListType::DomainWhiteHost);
        m_defaultOwnerId = domainId;
        SetImportFile(CStr(file));
    }
    int HandleRequest(PageDescriptor&) override { return 0; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: CsvImportBench LINES import|floor\n");
        return 2;
    }
    const long lines = std::atol(argv[1]);
    const std::string mode = argv[2];
    WireLayersUpToScreening();
    if (!dbtest::ServerConfigured()) {
        std::fprintf(stderr, "no Firebird test server: set ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR\n");
        return 77;
    }
    dbtest::TestInstallation install("qmcsvbench");
    install.CreateBareDatabase();
    CSmtpDB db;
    if (!OpenDatabase(db)) {
        std::fprintf(stderr, "cannot open the database: %s\n", db.LastError().c_str());
        return 1;
    }
    DomainRecord domain;
    domain.Name = "bench.example";
    if (!WriteDomain(db, domain, 0)) return 1;
    qmtest::TempDir folder("qm-csv-bench");
    const std::string file = folder.Str() + "/hosts.csv";
    {
        std::ofstream out(file, std::ios::binary);
        for (long n = 0; n < lines; ++n) out << Host(n) << "\r\n";
    }

    const long before = PeakRssKb();
    const auto start = std::chrono::steady_clock::now();
    if (mode == "import") {
        webtest::TestRequest r("POST", "view=list_import", {}, {}, &db);
        r.data.User().isAdmin = r.data.User().isGlobalAdmin = true;
        r.data.User().userId = 1;
        BenchImport import(r.data, domain.id, file);
        import.Import();
        if (import.ImportCounts().listsImported != lines) {
            std::fprintf(stderr, "imported %ld of %ld\n", long(import.ImportCounts().listsImported), lines);
            return 1;
        }
    } else {
        for (long n = 0; n < lines; ++n) {
            ListEntryRecord entry;
            entry.listtype = ListType::DomainWhiteHost;
            entry.Value = Host(n);
            if (!WriteListEntry(db, entry, domain.id)) return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %ld %.3f %.0f %ld %ld\n", mode.c_str(), lines, seconds, lines / seconds, before, PeakRssKb());
    CloseDatabase(db);
    return 0;
}
