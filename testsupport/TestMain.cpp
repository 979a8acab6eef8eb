// The main of every test program: the layers are wired and the program's
// parts made as the programs' mains make them, so no fixture has to remember
// a hook. Each test that needs Services makes its own TestProgram; this one
// stops the run when a part the tests rely on is no longer filled.
#include "screening/LayerWiring.h"
#include "testsupport/TestProgram.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // libxml2 sets up its process-wide state on first use, and two threads
    // that use it first at once both make it (one copy is lost): a program
    // whose threads parse XML sets it up before they start.
    xmlInitParser();
    WireLayersUpToScreening();
    {
        qmtest::TestProgram program;
        const std::vector<std::string> missing = program.Get().Missing();
        bool complete = true;
        for (const std::string& part : qmtest::TestProgram::Filled()) {
            if (std::find(missing.begin(), missing.end(), part) == missing.end()) continue;
            std::fprintf(stderr, "The test program's Services lack %s.\n", part.c_str());
            complete = false;
        }
        if (!complete) return 1;
    }
    return RUN_ALL_TESTS();
}
