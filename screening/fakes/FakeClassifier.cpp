// A test outbreak classifier: classifies a message by the first of its words
// it finds in the content (spam, bulk, suspect, virus, flagged; "error" makes
// the call fail). Its start fails when the initialisation text holds
// "FailStart".
#include "screening/av/OutbreakClassifier.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
int g_instance;
}

extern "C" {

void* QMCL_Create(const char* initText, char* error, int errorSize) {
    if (strstr(initText, "FailStart")) {
        snprintf(error, static_cast<size_t>(errorSize), "start refused");
        return nullptr;
    }
    return &g_instance;
}

int QMCL_Classify(void*, const QMCL_Message* message, ASAPSDK::IStream* content, QMCL_Class* result, char* error,
                  int errorSize) {
    std::string text;
    char buffer[4096];
    int got = 0;
    content->Seek(0);
    do {
        content->Read(buffer, sizeof buffer, &got);
        text.append(buffer, static_cast<size_t>(got > 0 ? got : 0));
    } while (got > 0);
    if (text.find("error") != std::string::npos) {
        snprintf(error, static_cast<size_t>(errorSize), "classification service unreachable");
        return 1;
    }
    result->spamClass = text.find("spam") != std::string::npos      ? 4
                        : text.find("bulk") != std::string::npos    ? 3
                        : text.find("suspect") != std::string::npos ? 2
                                                                    : 0;
    result->virusClass = text.find("virus") != std::string::npos ? 1 : 0;
    result->flags = text.find("flagged") != std::string::npos ? 2 : 0;
    snprintf(result->reference, sizeof result->reference, "ref-%d-%s", message->recipientCount, message->clientAddress);
    return 0;
}

void QMCL_Destroy(void*) {}
}
