// Against Debian's Sieve tools and PCRE2's test program. On scripts written
// in the grammar both sides share (lower-case keywords, standard extensions,
// require first), sievec and the parser agree on accept or refuse, and
// sieve-test reports the actions the interpreter hands to an application
// that answers the standard tests with SieveMatch. :regex agrees with
// pcre2test.
#include "screening/sieve/SieveInterpreter.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveStrings.h"

#include "database/screendata/RuleData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Ends in a slash because file names are appended to it directly.
const std::string kFixtures = std::string(QM_SOURCE_DIR) + "/screening/sieve/tests/oracle/";

// The path must be executable, not merely present. The tests skip themselves when a tool is
// missing, so a machine without the tools does not report failures.
bool Installed(const char* path) { return access(path, X_OK) == 0; }

// Runs a program without a shell; its standard output (and error output
// when `withErrors`) and exit status.
int RunProgram(const std::vector<std::string>& args, std::string& out, bool withErrors = false) {
    // The child writes into pipeFds[1] and this process reads from pipeFds[0]. A result of -1
    // stands for a pipe or start that failed and for a child ended by a signal.
    int pipeFds[2];
    // Close-on-exec matters because several workers call this at once. A child started by another
    // thread would otherwise inherit this pipe's write end, and the read loop below would not see
    // the end of output until that child was gone too. The duplicates made on descriptors 1 and 2
    // do not carry the flag, so the intended child keeps them.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (withErrors)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers lead into args, which outlives the start. The list must end with a null, and
    // args[0] has to be a full path because posix_spawn does not search PATH.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Must happen before reading: as long as this process holds a write end itself, read does not
    // report the end of output.
    close(pipeFds[1]);
    out.clear();
    if (spawned != 0) {
        close(pipeFds[0]);
        return -1;
    }
    // All output is drained before waitpid. In the reverse order a child that filled the pipe
    // would block on its write while this process waited for it to exit.
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder for the scripts that the tools' unprivileged user can write to.
std::string MakeWorkFolder() {
    // An array and not a literal, because mkdtemp writes the chosen name over the X's.
    char name[] = "/tmp/qm-sieve-oracle-XXXXXX";
    const char* made = mkdtemp(name);
    if (!made) return {};
    // mkdtemp creates the folder for its owner alone. The mode is set afterwards so that the umask
    // has no say in it.
    chmod(made, 0777);
    return made;
}

void RemoveFolder(const std::string& folder) {
    std::string out;
    RunProgram({"/bin/rm", "-rf", folder}, out);
}

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the mode changes and before a tool opens it.
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0666);
}

// ---- Scripts from the shared grammar -------------------------------------------

class ScriptGenerator {
public:
    // With one build the same seed gives the same scripts. Another standard library may give
    // others, since uniform_int_distribution is not fixed by the standard.
    explicit ScriptGenerator(unsigned seed) : rng_(seed) {}

    // The capabilities are drawn first, each with one chance in two, because the commands and
    // tests ask Has() and use only what the require line will name. The body is made next and the
    // require line put in front of it. One script in three then gets a fault at its end, after
    // parts that are sound.
    std::string Next() {
        caps_.clear();
        for (const char* cap : {"fileinto", "envelope", "relational", "comparator-i;ascii-numeric"})
            if (Chance(2)) caps_.insert(cap);
        std::string body;
        const int commands = Pick(1, 4);
        for (int i = 0; i < commands; ++i) body += Command(0);
        std::string script;
        // When no capability was drawn, the require line is left out altogether instead of
        // carrying an empty list.
        if (!caps_.empty()) {
            script = "require [";
            bool first = true;
            for (const std::string& cap : caps_) {
                script += (first ? "\"" : ", \"") + cap + "\"";
                first = false;
            }
            script += "];\n";
        }
        script += body;
        if (Chance(3)) Mutate(script);
        return script;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    // Chance(3) is true one time in three.
    bool Chance(int oneIn) { return Pick(1, oneIn) == 1; }
    // N is deduced from the array, so a pool can grow without a count to keep in step.
    template <std::size_t N>
    std::string From(const char* const (&pool)[N]) {
        return pool[Pick(0, static_cast<int>(N) - 1)];
    }
    bool Has(const char* cap) const { return caps_.count(cap) != 0; }

    std::string Quote(const std::string& s) { return "\"" + s + "\""; }

    // At depth 0 and 1 the kinds run to 6, and both 5 and 6 give an if, so two in seven commands
    // are ifs. At depth 2 they end at 4, which leaves plain commands only. An if can therefore
    // hold another if, but not a third level, and the recursion ends.
    std::string Command(int depth) {
        const int kind = Pick(0, depth < 2 ? 6 : 4);
        switch (kind) {
            case 0:
                return "keep;\n";
            case 1:
                return "discard;\n";
            case 2:
                // stop is kept rare because it hides everything after it from the comparison of
                // actions.
                return Chance(4) ? "stop;\n" : "keep;\n";
            case 3: {
                static const char* const kTo[] = {"archive@example.com", "boss@example.org"};
                return "redirect " + Quote(From(kTo)) + ";\n";
            }
            case 4:
                // Without the capability the command would be refused, so a discard takes its
                // place; that fault is made on purpose in Mutate only.
                if (Has("fileinto")) {
                    static const char* const kFolders[] = {"Junk", "Work", "Lists.Old"};
                    return "fileinto " + Quote(From(kFolders)) + ";\n";
                }
                return "discard;\n";
            default: {
                std::string s = "if " + Test(0) + " {\n" + Block(depth) + "}\n";
                if (Chance(2)) s += "elsif " + Test(0) + " {\n" + Block(depth) + "}\n";
                if (Chance(2)) s += "else {\n" + Block(depth) + "}\n";
                return s;
            }
        }
    }

    std::string Block(int depth) {
        std::string s;
        // Zero is allowed, so empty blocks are tried as well.
        const int n = Pick(0, 2);
        for (int i = 0; i < n; ++i) s += Command(depth + 1);
        return s;
    }

    // The empty strings in the pools leave a tag out, which tries the defaults too. A tag and its
    // comparator come in either order. :value needs both capabilities, and the string then begins
    // with ":value", which Test looks for to choose numeric operands.
    std::string MatchTags(bool numericAllowed) {
        static const char* const kMatch[] = {"", ":is ", ":contains ", ":matches "};
        static const char* const kComparators[] = {"", ":comparator \"i;octet\" ", ":comparator \"i;ascii-casemap\" "};
        std::string s = From(kMatch);
        if (numericAllowed && Has("relational") && Has("comparator-i;ascii-numeric") && Chance(4)) {
            static const char* const kRel[] = {"gt", "ge", "lt", "le", "eq", "ne"};
            return ":value " + Quote(From(kRel)) + " :comparator \"i;ascii-numeric\" ";
        }
        return Chance(2) ? s + From(kComparators) : From(kComparators) + s;
    }

    // The pool arrives as a pointer without its length, so count must be the pool's real size. One
    // time in three the result is a single string, otherwise a list of two, which may hold the
    // same string twice.
    std::string Keys(const char* const* pool, int count) {
        if (Chance(3)) return Quote(pool[Pick(0, count - 1)]);
        return "[" + Quote(pool[Pick(0, count - 1)]) + ", " + Quote(pool[Pick(0, count - 1)]) + "]";
    }

    std::string Test(int depth) {
        static const char* const kSubjects[] = {"hello", "Hello world", "*world",   "meeting*", "pills",
                                                "42",    "re: *",       "inv?ice*", "xyz",      "HELLO WORLD"};
        static const char* const kAddresses[] = {"joe@example.com",   "example.com",  "joe",
                                                 "*@example.*",       "bad.example",  "j?e*",
                                                 "ALICE@EXAMPLE.ORG", "*.example.net"};
        static const char* const kHeaders[] = {"subject", "from", "x-spam-flag", "date", "cc", "x-none"};
        static const char* const kAddressHeaders[] = {"from", "to", "cc"};
        static const char* const kParts[] = {"", ":all ", ":localpart ", ":domain "};
        static const char* const kPriorities[] = {"1", "2", "3", "5"};
        static const char* const kSizes[] = {"50", "200", "1K", "10K", "1M"};
        // Kinds 9 and 10 nest two further tests and are drawn only below depth 2, which bounds the
        // size of the tree.
        const int kind = Pick(0, depth < 2 ? 11 : 8);
        switch (kind) {
            case 0:
                return "true";
            case 1:
                return "false";
            case 2:
                return "exists " + Keys(kHeaders, 6);
            case 3: {
                const std::string tags = MatchTags(true);
                // The operands of :value are compared as numbers, so this form is tied to the
                // priority header and the digits pool instead of subjects.
                if (tags.rfind(":value", 0) == 0) return "header " + tags + "\"x-priority\" " + Keys(kPriorities, 4);
                return "header " + tags + Keys(kHeaders, 6) + " " + Keys(kSubjects, 10);
            }
            case 4:
                return "header " + MatchTags(false) + "\"subject\" " + Keys(kSubjects, 10);
            case 5:
                return "address " + From(kParts) + MatchTags(false) + Keys(kAddressHeaders, 3) + " " +
                       Keys(kAddresses, 8);
            // As with fileinto, a plain test stands in when envelope was not declared.
            case 6:
                if (Has("envelope"))
                    return "envelope " + From(kParts) + MatchTags(false) + Quote(Chance(2) ? "from" : "to") + " " +
                           Keys(kAddresses, 8);
                return "true";
            case 7:
                return std::string("size ") + (Chance(2) ? ":over " : ":under ") + From(kSizes) + " ";
            case 8:
                // The depth is passed on unchanged, so chains such as "not not true" occur. They
                // end by chance, as at most one draw in nine picks this kind again.
                return "not " + Test(depth);
            case 9:
                return "allof (" + Test(depth + 1) + ", " + Test(depth + 1) + ")";
            case 10:
                return "anyof (" + Test(depth + 1) + ", " + Test(depth + 1) + ")";
            default:
                return "not exists \"x-spam-flag\"";
        }
    }

    // Faults both dialects refuse.
    void Mutate(std::string& script) {
        // Each text is added behind a finished script. Those that lack a semicolon or a closing
        // brace work only because nothing follows them.
        static const char* const kFaults[] = {
            "frobnicate;\n",
            "if foo { keep; }\n",
            "}\n",
            "keep",
            "if header :bogus \"a\" \"b\" { keep; }\n",
            "if allof() { keep; }\n",
            "if anyof(true,) { keep; }\n",
            "keep discard;\n",
            "if true keep;\n",
            "if header :is \"a\" \"b\" \"c\" { keep; }\n",
            "require \"nonsense\";\n",
            "redirect \"a@b.c\"\n",
            "if true { keep;\n",
            "if (true) { keep; }\n",
            "if header [\"a\" \"b\"] \"c\" { keep; }\n",
        };
        // The upper end is one past the table on purpose: with 15 faults the draw is 0 to 15, and
        // 15 picks the fault below, which depends on the capabilities of the script.
        const int which = Pick(0, static_cast<int>(std::size(kFaults)));
        if (which == static_cast<int>(std::size(kFaults))) {
            // fileinto is a fault only while the script does not declare it. When it does, a stray
            // brace is used, so the script is broken either way.
            if (!Has("fileinto"))
                script += "fileinto \"x\";\n";
            else
                script += "}\n";
            return;
        }
        script += kFaults[which];
    }

    // Each draw advances this engine, so adding or removing one changes all scripts that follow.
    std::mt19937 rng_;
    // Belongs to the script being made; Next clears it at its start.
    std::set<std::string> caps_;
};

// Stage 6 is used for every script in these tests. Only the verdict is wanted, so the tree is
// dropped.
bool ParserAccepts(const std::string& script) {
    SieveBlock root;
    CSieveParser parser;
    parser.InitKeywords();
    return parser.Parse(6, script, root) == 0;
}

// The folder's script of index i.
std::string ScriptPath(const std::string& folder, std::size_t i, const char* extension) {
    // SievecVerdicts finds the index again by reading the digits after "/s" in a message, so the
    // name must keep this form.
    return folder + "/s" + std::to_string(i) + extension;
}

// sievec's exit status for each script of `indices` into verdicts[i]. A start
// of sievec costs far more than a compilation, and given a folder it
// compiles every script in it, but stops at the first it refuses and names
// that one. So the folder is compiled again and again: the scripts with a
// binary are accepted, the named one refused, and both leave the folder.
void SievecVerdicts(const std::string& folder, const std::vector<std::string>& scripts,
                    const std::vector<std::size_t>& indices, std::vector<int>& verdicts) {
    // Indices still without a verdict. Each turn of the loop below takes at least one out.
    std::set<std::size_t> left(indices.begin(), indices.end());
    for (std::size_t i : left) WriteFile(ScriptPath(folder, i, ".sieve"), scripts[i]);
    // Records a verdict and takes the script and its binary out of the folder, so that the next
    // start neither compiles it again nor stops at it. It erases from left, so it must not be
    // called while left is being walked. Workers share verdicts, but each writes only at its own
    // indices.
    auto settle = [&](std::size_t i, int status) {
        verdicts[i] = status;
        unlink(ScriptPath(folder, i, ".sieve").c_str());
        unlink(ScriptPath(folder, i, ".svbin").c_str());
        left.erase(i);
    };
    const std::string refusal = "failed to compile sieve script '" + folder + "/s";
    // With scripts 0, 4 and 8 where 4 is refused, one start may leave a binary for 0 and name 4.
    // Both are settled, and the next start sees only 8. If a start yields neither a binary nor a
    // usable name, the first script is compiled alone, so every turn settles something and the
    // loop ends.
    while (!left.empty()) {
        std::string out;
        // Error output is captured as well, because the refusal message is searched for in this
        // text.
        const int status = RunProgram({"/usr/bin/sievec", folder}, out, true);
        // Collected first and settled afterwards, since settle changes the set this loop walks.
        std::vector<std::size_t> compiled;
        for (std::size_t i : left)
            if (access(ScriptPath(folder, i, ".svbin").c_str(), F_OK) == 0) compiled.push_back(i);
        for (std::size_t i : compiled) settle(i, 0);
        const std::size_t named = out.find(refusal);
        if (status != 0 && named != std::string::npos) {
            // strtoul reads the digits that follow "/s" and stops at the first other character, so
            // "s17.sieve" gives 17.
            const std::size_t i = std::strtoul(out.c_str() + named + refusal.size(), nullptr, 10);
            // A number that is not waiting for a verdict is ignored; the turn then counts only if
            // something was compiled, or falls back to the single script below.
            if (left.count(i)) {
                settle(i, status);
                continue;
            }
        }
        // No script named and none compiled: the first one on its own.
        if (compiled.empty() && !left.empty()) {
            const std::size_t i = *left.begin();
            settle(i, RunProgram({"/usr/bin/sievec", ScriptPath(folder, i, ".sieve"), ScriptPath(folder, i, ".svbin")},
                                 out));
        }
    }
}

TEST(SieveOracle, SievecAndParseAgreeOnGeneratedScripts) {
    if (!Installed("/usr/bin/sievec")) GTEST_SKIP() << "sievec missing: run scripts/setup.sh";
    const std::string folder = MakeWorkFolder();
    ASSERT_FALSE(folder.empty());
    constexpr int kScripts = 2000;
    // A fixed seed, so that a reported disagreement can be repeated.
    ScriptGenerator generator(20261214);
    std::vector<std::string> scripts;
    // Made before the threads start, which then only read the scripts; the generator itself has no
    // lock.
    for (int i = 0; i < kScripts; ++i) scripts.push_back(generator.Next());

    // Four folders of their own, each compiled by sievec in a row of starts.
    std::vector<int> sievec(kScripts, -1);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Each worker needs its own folder because sievec compiles whatever it finds there and
            // settle deletes files in it.
            const std::string mine = folder + "/w" + std::to_string(w);
            mkdir(mine.c_str(), 0777);
            chmod(mine.c_str(), 0777);
            std::vector<std::size_t> indices;
            // Deals the scripts out in turn: worker 1 gets 1, 5, 9 and so on, 500 for each of the
            // four.
            for (std::size_t i = static_cast<std::size_t>(w); i < scripts.size(); i += 4) indices.push_back(i);
            SievecVerdicts(mine, scripts, indices, sievec);
        });
    }
    for (std::thread& t : workers) t.join();

    int accepted = 0;
    int disagreements = 0;
    for (int i = 0; i < kScripts; ++i) {
        const std::string& script = scripts[static_cast<std::size_t>(i)];
        const bool theirs = sievec[static_cast<std::size_t>(i)] == 0;
        const bool ours = ParserAccepts(script);
        accepted += ours;
        // Every disagreement is counted, but only the first ten are printed, to keep the report
        // readable.
        if (theirs != ours && ++disagreements <= 10)
            ADD_FAILURE() << "sievec " << (theirs ? "accepts" : "refuses") << ", Parse "
                          << (ours ? "accepts" : "refuses") << ":\n"
                          << script;
    }
    EXPECT_EQ(disagreements, 0);
    // Both outcomes are well represented.
    EXPECT_GT(accepted, kScripts / 3);
    // With 2000 scripts, between 667 and 1799 must be accepted. Otherwise two sides that accepted
    // everything, or refused everything, would count as agreeing.
    EXPECT_LT(accepted, kScripts * 9 / 10);
    RemoveFolder(folder);
}

// ---- Actions against sieve-test --------------------------------------------------

struct Message {
    std::string file;
    // Sender and recipient form the envelope. They are given to sieve-test on its command line and
    // need not equal the From and To headers.
    std::string sender;
    std::string recipient;
    std::vector<std::pair<std::string, std::string>> headers; // lower-case names
    // Bytes of the whole file, headers included, which is what the size test is measured against.
    std::size_t size = 0;
};

// Changes ASCII letters only and does not depend on the locale: 'A' is 65 and 65 + 32 is 'a'.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // Text made of blanks only ends here; passing npos on to substr would throw.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Reads headers up to the first blank line. Trim also removes a carriage return, so files with
// either kind of line end work. Each header must stand on one line, as continuation lines are not
// joined to it.
Message LoadMessage(const std::string& file, const std::string& sender, const std::string& recipient) {
    Message m{file, sender, recipient, {}, 0};
    std::ifstream in(kFixtures + file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // Taken from the bytes as read, before the lines are split, so line ends count too.
    m.size = all.size();
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line) && !Trim(line).empty()) {
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            m.headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return m;
}

std::vector<std::string> Addresses(const std::string& value) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream parts(value);
    while (std::getline(parts, item, ',')) {
        const auto open = item.find('<');
        const auto close = item.find('>');
        if (open != std::string::npos && close != std::string::npos && close > open)
            out.push_back(item.substr(open + 1, close - open - 1));
        else
            out.push_back(Trim(item));
    }
    return out;
}

std::string AddressPart(const std::string& address, int part) {
    const auto at = address.rfind('@');
    if (part == SieveTagLocalPart) return at == std::string::npos ? address : address.substr(0, at);
    if (part == SieveTagDomain) return at == std::string::npos ? std::string() : address.substr(at + 1);
    return address;
}

// Answers the standard tests from one message; records the actions as
// sieve-test names them.
class MessageApp : public CSieveApp {
public:
    explicit MessageApp(const Message& m) : m_(m) {}
    // A set, because two keeps are one delivery and the order of actions is not compared.
    std::set<std::string> actions;
    // Set by each command that replaces the implicit keep; OurActions reads it after the run.
    bool cancelled = false;

    // exists needs every listed name. The tests with keys need only one fitting pair of value and
    // key, so they return at the first hit.
    bool EvaluateTest(const SieveTest& t) override {
        switch (t.id) {
            case SieveTestExists:
                for (const std::string& name : t.arg1)
                    if (Values(name).empty()) return false;
                return true;
            case SieveTestSize: {
                const double limit = t.arg1.empty() ? 0 : ReadSieveSizeValue(t.arg1[0]);
                const bool over = std::find(t.args.tags.begin(), t.args.tags.end(), SieveTagOver) != t.args.tags.end();
                // Both comparisons are strict: a message of exactly the limit is neither over nor
                // under it.
                return over ? m_.size > limit : m_.size < limit;
            }
            case SieveTestHeader:
                for (const std::string& name : t.arg1)
                    for (const std::string& value : Values(name))
                        if (AnyKey(t, value)) return true;
                return false;
            case SieveTestAddress:
                for (const std::string& name : t.arg1)
                    for (const std::string& value : Values(name))
                        for (const std::string& address : Addresses(value))
                            if (AnyKey(t, AddressPart(address, t.args.addressPart))) return true;
                return false;
            case SieveTestEnvelope:
                for (const std::string& part : t.arg1) {
                    // Any name but "from" is read as the recipient; the generator writes only
                    // "from" and "to".
                    const std::string& address = Lower(part) == "from" ? m_.sender : m_.recipient;
                    if (AnyKey(t, AddressPart(address, t.args.addressPart))) return true;
                }
                return false;
            default:
                return false;
        }
    }

    // The texts are those that sieve-test prints after its bullet, so the two sets can be compared
    // as strings.
    bool ExecuteCommand(const SieveCommand& c) override {
        switch (c.id) {
            case SieveCmdKeep:
                actions.insert("store message in folder: INBOX");
                cancelled = true;
                break;
            case SieveCmdFileinto:
                // at() throws if the parser let a command through without its string, which fails
                // the test instead of reading past the vector.
                actions.insert("store message in folder: " + c.arg1.at(0));
                cancelled = true;
                break;
            case SieveCmdRedirect:
                actions.insert("redirect message to: <" + c.arg1.at(0) + ">");
                cancelled = true;
                break;
            case SieveCmdDiscard:
                actions.insert("discard");
                cancelled = true;
                break;
            // Commands such as require and stop arrive here or not at all; either way they leave
            // the implicit keep in force.
            default:
                break;
        }
        return true;
    }

private:
    // Returns each occurrence of the header in message order. The stored names are lower case
    // already, so only the asked name is lowered.
    std::vector<std::string> Values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& h : m_.headers)
            if (h.first == Lower(name)) out.push_back(h.second);
        return out;
    }
    bool AnyKey(const SieveTest& t, const std::string& value) const {
        // Without a match tag the type is 0, for which SieveMatch finds nothing, so the default of
        // :is has to be put in here.
        const int match = t.args.matchType ? t.args.matchType : SieveTagIs;
        for (const std::string& key : t.arg2)
            if (SieveMatch(match, value.size(), t.args.comparator, t.args.relation, key.c_str(), value.c_str()))
                return true;
        return false;
    }
    // Only a reference, so the message must outlive the application.
    const Message& m_;
};

std::set<std::string> OurActions(const SieveScriptEntry& entry, const Message& m) {
    MessageApp app(m);
    RunSieveScript(entry, app);
    // Uses the same text as an explicit keep. A script with no deciding command, or one stopped
    // before it, ends up here.
    if (!app.cancelled) app.actions.insert("store message in folder: INBOX"); // the implicit keep
    // A discard beside a keep or a filing is no action of its own there.
    if (app.actions.size() > 1) app.actions.erase("discard");
    return app.actions;
}

// Takes the lines that begin with " * ": " * discard" becomes "discard". The discard rule of
// OurActions is repeated here so that both sides are reduced in the same way.
std::set<std::string> TheirActions(const std::string& output) {
    std::set<std::string> actions;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(" * ", 0) == 0) actions.insert(Trim(line.substr(3)));
    if (actions.size() > 1) actions.erase("discard");
    return actions;
}

TEST(SieveOracle, SieveTestReportsTheSameActions) {
    if (!Installed("/usr/bin/sieve-test")) GTEST_SKIP() << "sieve-test missing: run scripts/setup.sh";
    // The vector is not changed after this, which matters because the workers and MessageApp hold
    // references into it.
    const std::vector<Message> messages = {
        LoadMessage("m1.eml", "joe@example.com", "alice@example.org"),
        LoadMessage("m2.eml", "bounce@bad.example", "carol@example.com"),
        LoadMessage("m3.eml", "alice@example.org", "joe@example.com"),
        LoadMessage("m4.eml", "billing@invoices.example.net", "joe@example.com"),
        LoadMessage("m5.eml", "carol@example.com", "alice@example.org"),
    };
    const std::string folder = MakeWorkFolder();
    ASSERT_FALSE(folder.empty());
    for (const Message& m : messages)
        WriteFile(folder + "/" + m.file, [&] {
            // Copied in binary mode, so that the tool sees the same number of bytes that
            // LoadMessage counted for the size tests.
            std::ifstream in(kFixtures + m.file, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }());

    // Accepted scripts of the generator. (Patterns never start with "?":
    // sieve-test matches "?x*" wrongly.)
    ScriptGenerator generator(4242);
    std::vector<std::string> scripts;
    // Refused scripts have no actions to compare, so scripts are drawn until 100 accepted ones are
    // at hand.
    while (scripts.size() < 100) {
        const std::string s = generator.Next();
        if (ParserAccepts(s)) scripts.push_back(s);
    }

    struct Job {
        std::size_t script;
        std::size_t message;
    };
    // Ordered by script and then by message, so job s * 5 + m belongs to script s and message m.
    // The workers count on this order.
    std::vector<Job> jobs;
    for (std::size_t s = 0; s < scripts.size(); ++s)
        for (std::size_t m = 0; m < messages.size(); ++m) jobs.push_back({s, m});
    // Sized in advance: the workers fill separate elements, and the vectors do not grow while
    // threads hold on to them.
    std::vector<std::string> outputs(jobs.size());
    std::vector<int> codes(jobs.size(), -1);
    for (std::size_t s = 0; s < scripts.size(); ++s)
        WriteFile(folder + "/t" + std::to_string(s) + ".sieve", scripts[s]);
    // One worker runs all messages of a script: sieve-test saves the
    // compiled script beside it.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            // The atomic increment hands each script to exactly one worker, whichever is free
            // next.
            for (std::size_t s = next++; s < scripts.size(); s = next++) {
                // Script 3 owns jobs 15 to 19, run one after another by the same worker.
                for (std::size_t i = s * messages.size(); i < (s + 1) * messages.size(); ++i) {
                    const Message& m = messages[jobs[i].message];
                    // The envelope passed here has to match the message's sender and recipient,
                    // since MessageApp answers envelope tests from those. The tool works as the
                    // user nobody, which is why the work folder and its files are open to
                    // everyone.
                    codes[i] = RunProgram({"/usr/bin/sieve-test", "-o", "mail_uid=nobody", "-o", "mail_gid=nogroup",
                                           "-f", m.sender, "-a", m.recipient, "-r", m.recipient,
                                           folder + "/t" + std::to_string(s) + ".sieve", folder + "/" + m.file},
                                          outputs[i]);
                }
            }
        });
    }
    for (std::thread& t : workers) t.join();

    int failures = 0;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string& script = scripts[jobs[i].script];
        const Message& m = messages[jobs[i].message];
        // A tool that did not start or was killed gives -1 and is caught here, before its output
        // could be mistaken for an empty list of actions.
        ASSERT_EQ(codes[i], 0) << "sieve-test failed on " << m.file << ":\n" << script;
        auto entry = std::make_shared<SieveScriptEntry>();
        auto root = std::make_shared<SieveBlock>();
        CSieveParser parser;
        ASSERT_EQ(parser.Parse(6, script, *root), 0);
        entry->block = root;
        const std::set<std::string> ours = OurActions(*entry, m);
        const std::set<std::string> theirs = TheirActions(outputs[i]);
        // Eight characters tell the kinds apart: "store me", "redirect" and "discard". Keep and
        // fileinto share the first, so three is the most there can be, and the check at the end
        // asks for all three.
        for (const std::string& a : ours) seen.insert(a.substr(0, 8));
        if (ours != theirs && ++failures <= 10) {
            std::string o, t;
            for (const auto& a : ours) o += "[" + a + "] ";
            for (const auto& a : theirs) t += "[" + a + "] ";
            ADD_FAILURE() << m.file << ": ours " << o << " sieve-test " << t << "\n" << script;
        }
    }
    EXPECT_EQ(failures, 0);
    // keep, discard, fileinto and redirect all occur.
    EXPECT_GE(seen.size(), 3u);
    RemoveFolder(folder);
}

// ---- :regex against pcre2test ------------------------------------------------------

struct RegexCase {
    // Written between slashes in the tool's input, so it must not contain a slash.
    const char* pattern;
    std::string subject;
    bool caseless;
};

// Writes a subject the way pcre2test reads it: a backslash is doubled, as the tool decodes
// escapes, and bytes outside printable ASCII become \x and two digits, so C3 A9 turns into
// \xc3\xa9. That also gets invalid bytes such as FF through unchanged.
std::string SubjectLine(const std::string& subject) {
    std::string out;
    char hex[8];
    // unsigned, because a negative char would pass the range check wrongly and print as eight hex
    // digits.
    for (unsigned char c : subject) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

TEST(SieveOracle, RegexAgreesWithPcre2test) {
    if (!Installed("/usr/bin/pcre2test")) GTEST_SKIP() << "pcre2test missing: run scripts/setup.sh";
    const RegexCase cases[] = {
        {"^hello", "Hello world", true},
        {"^hello", "Hello world", false},
        {"w.rld$", "Hello world", false},
        {"caf\xC3\xA9", "CAF\xC3\x89 au lait", true},
        {"caf\xC3\xA9", "CAF\xC3\x89 au lait", false},
        {"^.$", "\xC3\xA9", false},
        {"spam", "bad \xFF byte spam", false},
        {"^bad", "bad \xFF byte spam", true},
        {"\\d{3}-\\d{4}", "call 555-1234 now", false},
        {"(a|b)+c", "xxababc", false},
        {"[[:upper:]]{3}", "abcDEF", false},
        {"[[:upper:]]{3}", "abcdef", true},
        {"x{2,}", "axb", false},
    };
    const std::string folder = MakeWorkFolder();
    ASSERT_FALSE(folder.empty());
    // Each case is a pattern line with its options, an indented subject and a blank line that ends
    // the subjects of that pattern. The option match_invalid_utf lets the tool search around bytes
    // that are not UTF-8, as SieveRegexMatch is expected to do.
    std::string input;
    for (const RegexCase& c : cases)
        input += std::string("/") + c.pattern + "/utf,match_invalid_utf" + (c.caseless ? ",caseless" : "") + "\n    " +
                 SubjectLine(c.subject) + "\n\n";
    WriteFile(folder + "/input", input);
    std::string out;
    // -q drops the version banner.
    ASSERT_EQ(RunProgram({"/usr/bin/pcre2test", "-q", folder + "/input"}, out), 0) << out;
    std::vector<bool> theirs;
    std::istringstream lines(out);
    std::string line;
    // " 0:" introduces the whole match. Captured groups have higher numbers, such as " 1:" for
    // (a|b)+c, and are passed over, as are the echoed patterns, so each case adds one verdict.
    while (std::getline(lines, line)) {
        if (line.rfind(" 0:", 0) == 0)
            theirs.push_back(true);
        else if (line == "No match")
            theirs.push_back(false);
    }
    // Has to stop the test: if a pattern were rejected it would have no verdict, and all later
    // ones would be compared with the wrong case.
    ASSERT_EQ(theirs.size(), std::size(cases)) << out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const RegexCase& c = cases[i];
        EXPECT_EQ(SieveRegexMatch(c.subject.size(), c.caseless, c.pattern, c.subject.c_str()), theirs[i])
            << c.pattern << " on " << SubjectLine(c.subject);
    }
    RemoveFolder(folder);
}

} // namespace
