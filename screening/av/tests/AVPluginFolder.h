/*
 * Gives each test its own plug-in folder and a record of what the process-wide plug-in list logs.
 * SetUp creates the root and redirects the log, tests place files with the helpers and search the
 * captured lines, and TearDown undoes it all. The list outlives each test, so nothing of one test
 * may stay registered in it.
 */
#pragma once
// A private installation root with a "Plugins" folder for antivirus plug-in
// tests: plug-ins are copied in under the names the engine knows, and the
// list's log lines are caught.
#include "foundation/config/EngineServices.h"
#include "foundation/log/Log.h"
#include "screening/av/AVPlugin.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qmtest {

class AVPluginFolder : public testing::Test {
protected:
    void SetUp() override {
        installRoot_ = std::make_unique<TempInstallRoot>("qm-avplugins");
        root_ = installRoot_->Path();
        CAVPluginList::Instance().SetLogSink([this](const std::string& text, int type) {
            // Lines may arrive from a scanning or updating thread while the test reads them.
            std::lock_guard<std::mutex> hold(logLock_);
            log_.emplace_back(type, text);
        });
    }
    // Plug-ins are unloaded while the sink still works and their files exist. The sink captures
    // this fixture, so it must be cleared before the fixture is destroyed.
    void TearDown() override {
        CAVPluginList::Instance().UnloadAll(true);
        CAVPluginList::Instance().SetLogSink(nullptr);
        installRoot_.reset();
    }

    std::string Folder(const std::string& folder) {
        std::string path = root_ + "/Plugins/" + folder;
        std::filesystem::create_directories(path);
        // Modes are set explicitly because the umask could leave the folders group-writable, and
        // IsTrustedPath refuses those.
        chmod((root_ + "/Plugins").c_str(), 0755);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Copies a built plug-in into Plugins/<folder>/<fileName>.
    std::string Install(const std::string& library, const std::string& folder, const std::string& fileName) {
        std::string path = Folder(folder) + "/" + fileName;
        std::filesystem::copy_file(library, path, std::filesystem::copy_options::overwrite_existing);
        chmod(path.c_str(), 0755);
        return path;
    }
    void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // Matches the whole line and its type, not a part of the text.
    bool Logged(const std::string& text, int type = 0) {
        std::lock_guard<std::mutex> hold(logLock_);
        for (const auto& [lineType, line] : log_)
            if (lineType == type && line == text) return true;
        return false;
    }
    std::string LogText() {
        std::lock_guard<std::mutex> hold(logLock_);
        std::string all;
        for (const auto& line : log_) all += std::to_string(line.first) + ": " + line.second + "\n";
        return all;
    }

    std::unique_ptr<TempInstallRoot> installRoot_;
    std::string root_;
    std::mutex logLock_;
    std::vector<std::pair<int, std::string>> log_;
};

} // namespace qmtest
