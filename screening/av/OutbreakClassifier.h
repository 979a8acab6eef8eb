#pragma once
// The contract of an outbreak classifier library: a shared object exporting
// these three C functions, named by the setting ClassifierLibrary of section
// OutbreakProtection. It stands where the vendor's outbreak SDK would be.
// QMCL_Classify is called from many threads at once on one classifier.
#include "screening/av/OutbreakSdk.h"

extern "C" {

struct QMCL_Message {
    const char* sender;
    const char* clientAddress;
    const char* const* recipients;
    int recipientCount;
};

struct QMCL_Class {
    int spamClass;  // 4 spam, 3 bulk, 2 suspect, other clean
    int virusClass; // 1 to 3 infected, other clean
    unsigned flags; // bit 1: the "_iwf" flag
    char reference[256];
};

// A classifier started with the initialisation text, or null with the error.
typedef void* (*QMCL_CreateFn)(const char* initText, char* error, int errorSize);
// 0 when `result` holds a classification, else the error text is set.
typedef int (*QMCL_ClassifyFn)(void* classifier, const QMCL_Message* message, ASAPSDK::IStream* content,
                               QMCL_Class* result, char* error, int errorSize);
typedef void (*QMCL_DestroyFn)(void* classifier);
}
