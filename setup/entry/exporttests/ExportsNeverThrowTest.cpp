// The installer's library as an installer loads it: whatever its work
// throws, an export answers its failure value instead of ending the
// installer's process. The error callback is the installer's own code, so a
// callback that throws is the way in.
#include "setup/entry/QMSetup.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

int g_calls = 0;
bool g_throwStandard = true;

void ThrowingCallback(const char*, const char*) {
    ++g_calls;
    if (g_throwStandard) throw std::runtime_error("the installer's callback failed");
    throw 7;
}

class Library {
public:
    Library() : handle_(dlopen(QMSETUP_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    explicit operator bool() const { return handle_ != nullptr; }
    template <class Function>
    Function* Get(const char* name) {
        return reinterpret_cast<Function*>(dlsym(handle_, name));
    }

private:
    void* handle_;
};

TEST(SetupExports, AnExportWhoseWorkThrowsAnswersItsFailureValue) {
    Library library;
    ASSERT_TRUE(library) << dlerror();
    auto* setCallback = library.Get<void(SetupErrorCallback)>("SetErrorCallback");
    auto* isPortInUse = library.Get<int(int)>("IsPortInUse");
    auto* portAppName = library.Get<const char*(int)>("GetPortAppName");
    auto* terminate = library.Get<int(const char*, const char*)>("TerminateProcessByName");
    auto* prepareSpamAssassin = library.Get<int(const char*)>("PrepareSpamAssassin");
    ASSERT_TRUE(setCallback && isPortInUse && portAppName && terminate && prepareSpamAssassin);

    // Each call reports a failure, so the callback runs and throws.
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string failureValue;
    };
    const Case cases[] = {
        {"IsPortInUse", [&] { return std::to_string(isPortInUse(-1)); }, "0"},
        {"GetPortAppName", [&] { return std::string(portAppName(70000)); }, "Unknown Application"},
        {"TerminateProcessByName", [&] { return std::to_string(terminate("sleep", "/")); }, "0"},
        {"PrepareSpamAssassin", [&] { return std::to_string(prepareSpamAssassin("")); }, "0"},
    };
    setCallback(&ThrowingCallback);
    for (const bool standard : {true, false}) {
        g_throwStandard = standard;
        for (const Case& c : cases) {
            g_calls = 0;
            std::string answer;
            EXPECT_NO_THROW(answer = c.call()) << c.name;
            EXPECT_EQ(answer, c.failureValue) << c.name;
            EXPECT_GE(g_calls, 1) << c.name << ": the failure reached the callback";
        }
    }
    setCallback(nullptr);
    EXPECT_EQ(isPortInUse(-1), 0);
}

} // namespace
