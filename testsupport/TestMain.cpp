// The main of every test program: the layers are wired as the programs wire
// them, so no fixture has to remember a hook.
#include "screening/LayerWiring.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    WireLayersUpToScreening();
    return RUN_ALL_TESTS();
}
