// Writes the chart of each report case for the zone tests
// (webpages/tests/report_oracle.py), which compare them with what the chart
// fixture should give in the zone of TZ. Argument: the fixture file. It is
// loaded into a new test database; then each input line "name TAB caller TAB
// local-now TAB query" is answered by "=== name", "statements N", "error
// FIELD TAB MESSAGE" when the request was refused, and the chart document
// on one line. The first output line is "ids" with the "key=id" pairs of
// the fixture's domains and users.
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/config/LanguageStrings.h"
#include "screening/LayerWiring.h"
#include "webpages/tests/ReportFixture.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FIXTURE < cases\n", argv[0]);
        return 2;
    }
    WireLayersUpToScreening();
    CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
    if (!dbtest::ServerConfigured()) {
        std::fprintf(stderr, "no Firebird test server configured\n");
        return 77;
    }
    dbtest::TestInstallation installation("qmcharts");
    installation.CreateBareDatabase();
    CSmtpDB db;
    if (!OpenDatabase(db)) {
        std::fprintf(stderr, "the test database could not be opened\n");
        return 1;
    }
    reporttest::ChartFixture fixture;
    const bool loaded = fixture.Load(db, argv[1]);
    int status = loaded ? 0 : 1;
    if (loaded) {
        std::cout << "ids";
        for (const auto& [key, id] : fixture.domainIds) std::cout << ' ' << key << '=' << id;
        for (const auto& [name, a] : fixture.accounts) std::cout << ' ' << name << '=' << a.id;
        std::cout << '\n';
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            const std::vector<std::string> f = reporttest::SplitTabs(line);
            if (f.size() != 4) {
                std::fprintf(stderr, "bad case line: %s\n", line.c_str());
                status = 1;
                break;
            }
            const reporttest::ChartRun run = reporttest::RunChart(db, fixture, f[1], f[3], reporttest::ParseTime(f[2]));
            std::string xml = run.xml;
            for (char& c : xml)
                if (c == '\r' || c == '\n') c = ' ';
            std::cout << "=== " << f[0] << "\nstatements " << run.statements << '\n';
            if (!run.error.empty()) std::cout << "error " << run.errorField << '\t' << run.error << '\n';
            std::cout << xml << '\n';
        }
        std::cout.flush();
    }
    CloseDatabase(db);
    return status;
}
