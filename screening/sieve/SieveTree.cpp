#include "screening/sieve/SieveTree.h"

#include <utility>

SieveTest::~SieveTest() {
    // Unlink the chain link by link: each link is destroyed with an empty
    // sub-test, so no destructor call nests inside another.
    std::unique_ptr<SieveTest> next = std::move(subTest);
    while (next) next = std::move(next->subTest);
}

void InitSieveBlock(SieveBlock& block) {
    FreeSieveBlock(block);
    block.parent = nullptr;
    block.complete = false;
}

void FreeSieveBlock(SieveBlock& block) {
    FreeSieveCommandList(block.commands);
    block.complete = false;
}

void FreeSieveCommandList(std::vector<std::unique_ptr<SieveCommand>>& commands) { commands.clear(); }

void ClearSieveCommandList(std::vector<std::unique_ptr<SieveCommand>>& commands) { commands.clear(); }
