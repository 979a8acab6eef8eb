// A test antivirus plug-in. It answers every scan from "answers.txt" in its
// own folder: line 1 the result code, line 2 the virus name, line 3 a
// progress text for updates. Each scan appends the scanned path to
// "scans.txt" there, so tests see who was asked.
#include "screening/av/AVPluginContract.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

std::string g_folder;
QMAV_ProgressCallback g_progress = nullptr;
std::mutex g_scansLock;

std::string AnswerLine(int index) {
    std::ifstream in(g_folder + "/answers.txt");
    std::string line;
    for (int i = 0; i <= index; ++i)
        if (!std::getline(in, line)) return "";
    return line;
}

int CopyText(char* buffer, int size, const std::string& text) {
    if (size <= 0) return 1;
    snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
    return 0;
}

} // namespace

extern "C" {

int QMAV_Init(const char* pluginPath, QMAV_InitBlock* block) {
    std::string path = pluginPath;
    g_folder = path.substr(0, path.rfind('/'));
    g_progress = block->progress;
    return AnswerLine(0) == "init-fails" ? 1 : 0;
}

int QMAV_Uninit(void) { return 0; }

int QMAV_ScanFile(const char* path, char* virusName) {
    {
        std::lock_guard<std::mutex> hold(g_scansLock);
        std::ofstream(g_folder + "/scans.txt", std::ios::app) << path << "\n";
    }
    snprintf(virusName, QMAV_VirusNameSize, "%s", AnswerLine(1).c_str());
    return atoi(AnswerLine(0).c_str());
}

int QMAV_DoUpdate(void) {
    if (g_progress) g_progress(AnswerLine(2).c_str());
    return 0;
}

int QMAV_GetPluginName(char* buffer, int size) {
    return CopyText(buffer, size, "Fake " + g_folder.substr(g_folder.rfind('/') + 1));
}
int QMAV_GetPluginVersion(char* buffer, int size) { return CopyText(buffer, size, "1.0"); }
int QMAV_GetPluginInfo(char* buffer, int size) { return CopyText(buffer, size, "test plug-in"); }
int QMAV_GetAttemptClean(void) { return 0; }
int QMAV_SetAttemptClean(int) { return 0; }
int QMAV_GetSignatureCount(void) { return 1; }
#ifndef FAKE_LACKS_RELOAD
int QMAV_Reload(void) { return 0; }
#endif
}
