// The main of every test program: the layers are wired and the program's
// parts made as the programs' mains make them, so no fixture has to remember
// a hook. Each test that needs Services makes its own TestProgram; this one
// stops the run when a part the tests rely on is no longer filled.
#include "screening/LayerWiring.h"
#include "testsupport/TestProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    WireLayersUpToScreening();
    {
        qmtest::TestProgram program;
        std::vector<std::string> missing = program.Get().Missing(), absent = qmtest::TestProgram::Absent();
        std::sort(missing.begin(), missing.end());
        std::sort(absent.begin(), absent.end());
        if (missing != absent) {
            for (const std::string& part : missing) std::fprintf(stderr, "missing: %s\n", part.c_str());
            std::fprintf(stderr, "The test program's Services lack a part.\n");
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
