#pragma once
// The parse tree of one script. A compiled tree is shared read-only by every
// thread that runs it: nothing here changes while a script runs (the stop flag
// and the condition values belong to the run).
#include "screening/sieve/SieveKeywords.h"

#include <memory>
#include <string>
#include <vector>

using SieveStringList = std::vector<std::string>;

struct SieveTestArgs {
    std::vector<int> tags; // tag ids in the order written
    int relation = SieveRelNone;
    int comparator = SieveCompCaseMap;
    int addressPart = 0;          // 0, SieveTagAll, SieveTagLocalPart or SieveTagDomain
    int matchType = 0;            // 0 or the tag id of the match type
    SieveStringList contentTypes; // values of :content
};

struct SieveTest {
    SieveTest() = default;
    SieveTest(const SieveTest&) = delete;
    SieveTest& operator=(const SieveTest&) = delete;
    // Frees a chain of sub-tests without recursing, so a chain of any length
    // can be freed.
    ~SieveTest();

    int id = SieveTestNull;
    SieveTestArgs args;
    SieveStringList arg1;
    SieveStringList arg2;
    SieveTest* parent = nullptr;
    std::unique_ptr<std::vector<std::unique_ptr<SieveTest>>> list; // allof, anyof
    std::unique_ptr<SieveTest> subTest;                            // operand of not
};

struct SieveCommand;

struct SieveBlock {
    SieveBlock() = default;
    SieveBlock(const SieveBlock&) = delete;
    SieveBlock& operator=(const SieveBlock&) = delete;

    std::vector<std::unique_ptr<SieveCommand>> commands;
    SieveBlock* parent = nullptr; // none for the root
    // Root only: set when a parse completed without fault. A tree that is not
    // complete never runs, whoever holds it.
    bool complete = false;
};

struct SieveCommand {
    int id = SieveCmdNull;
    SieveTest test;   // condition of if and elsif
    SieveBlock block; // the command's own block
    SieveStringList arg1;
    SieveStringList arg2;
    bool copy = false; // :copy on redirect
};

// A root block ready for a parse.
void InitSieveBlock(SieveBlock& block);
// Frees every command of the block (and all below it); the block stays usable.
void FreeSieveBlock(SieveBlock& block);
void FreeSieveCommandList(std::vector<std::unique_ptr<SieveCommand>>& commands);
void ClearSieveCommandList(std::vector<std::unique_ptr<SieveCommand>>& commands);
