// A value set only where none usable stands, by programs that ask at once.
#include "platform/ConfigFile.h"

#include "testsupport/TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The rule for a usable value in these tests: "kept-value" has 10 characters and stays, "short"
// has 5 and is replaced.
bool LongEnough(std::string_view text) { return text.size() >= 8; }

TEST(ConfigFileSetIfAbsent, KeepsAUsableValueAndReplacesOneThatIsNot) {
    qmtest::TempDir dir;
    qm::ConfigFile config((dir.Path() / "q.conf").string());
    // No `before` means the key is absent; `standing` is what must be both returned and stored
    // afterwards.
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::string standing;
    };
    const Case cases[] = {
        {"none", std::nullopt, "offered-value"},
        {"a usable one", "kept-value", "kept-value"},
        {"one too short", "short", "offered-value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one file, so each has to start without the key. In the first round there
        // is nothing to remove, and that must count as success too.
        ASSERT_TRUE(config.Remove("Key"));
        if (c.before) ASSERT_TRUE(config.SetString("Key", *c.before));
        EXPECT_EQ(config.SetStringIfAbsent("Key", "offered-value", LongEnough), c.standing);
        EXPECT_EQ(config.GetString("Key"), c.standing);
    }
}

// Eight programs offer each a value of its own at once: every one is told
// the same value, the one the file keeps.
TEST(ConfigFileSetIfAbsent, ProgramsAskingAtOnceAllGetTheValueThatStands) {
    qmtest::TempDir dir;
    const std::string path = (dir.Path() / "q.conf").string();
    int answers[2];
    // The pipe is made before the forks so that each program inherits its writing end.
    ASSERT_EQ(pipe(answers), 0);
    std::vector<pid_t> programs;
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const auto standing =
                qm::ConfigFile(path).SetStringIfAbsent("Key", "value-of-program-" + std::to_string(i), LongEnough);
            const std::string line = standing.value_or("(none)") + "\n";
            // _exit skips the destructors and the rest of the test run, so a child does not delete
            // the folder the others still use. A line this short goes into the pipe in one piece
            // and cannot mix with another program's.
            _exit(write(answers[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1);
        }
        programs.push_back(pid);
    }
    // As long as the parent held this end open, the reading loop below would never see the end of
    // the data.
    close(answers[1]);
    // Waiting before reading cannot block the children, since eight short lines fit into the
    // pipe's buffer.
    for (pid_t pid : programs) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(answers[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(answers[0]);
    std::vector<std::string> told;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        told.push_back(text.substr(start, end - start));
    const auto kept = qm::ConfigFile(path).GetString("Key");
    ASSERT_TRUE(kept.has_value());
    // Which program comes first is not fixed, so the expected answers are built from the value in
    // the file.
    EXPECT_EQ(told, std::vector<std::string>(8, *kept));
}

} // namespace
