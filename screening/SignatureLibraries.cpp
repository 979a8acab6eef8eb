/*
 * Finds the entry points of two signature libraries at run time and wraps them in functions that
 * verify and sign a message file. Each loader fills a local table and copies it to its global only
 * when the library is complete, so the other functions need test just one pointer before they call
 * in. The DKIM functions then follow one course: reset the result, open a context, stream the file
 * through it in blocks, collect the outcome, free the context. The DomainKeys functions instead
 * pass the file's path and one shared handle. A release empties the table, after which the
 * wrappers report failure again.
 */
#include "screening/SignatureLibraries.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/config/EngineServices.h"
#include "screening/DkimContract.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

constexpr size_t kBlockSize = 2048;
constexpr size_t kSignatureTextCap = 2000;
constexpr size_t kSelectorCap = 79;

struct DkimLibrary {
    void* module = nullptr;
    DKIMSignInitFn signInit = nullptr;
    DKIMSignProcessFn signProcess = nullptr;
    DKIMSignGetSigFn signGetSig = nullptr;
    DKIMSignFreeFn signFree = nullptr;
    DKIMVerifyInitFn verifyInit = nullptr;
    DKIMVerifyProcessFn verifyProcess = nullptr;
    DKIMVerifyResultsFn verifyResults = nullptr;
    DKIMVerifyGetDetailsFn verifyGetDetails = nullptr;
    DKIMVerifyFreeFn verifyFree = nullptr;
    DKIMVersionFn version = nullptr;
    DKIMGetErrorStringFn errorString = nullptr;
};
DkimLibrary g_dkim;

struct DomainKeysLibrary {
    void* module = nullptr;
    void* handle = nullptr;
    DomainKeysOpenFn open = nullptr;
    DomainKeysCloseFn close = nullptr;
    DomainKeysVerifyFn verify = nullptr;
    DomainKeysSignFn sign = nullptr;
};
DomainKeysLibrary g_domainKeys;

template <typename Fn>
bool Bind(void* module, const char* name, Fn& out) {
    // dlsym gives null for a missing name. The callers join their Bind calls with && or ||, so the
    // first missing entry point ends the binding and the load is refused.
    out = reinterpret_cast<Fn>(dlsym(module, name));
    return out != nullptr;
}

// Streams the file to `process` in 2048-byte blocks; false when it cannot
// be opened or `process` refuses a block.
template <typename Process>
bool StreamFile(const std::string& path, Process process) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char block[kBlockSize];
    // A short last read sets the stream's fail state but still leaves its bytes in gcount, so the
    // count is used before the loop condition is tested again. A file of 5000 bytes arrives as
    // 2048, 2048 and 904. With 4096 bytes the third read gets nothing and `process` is not called
    // for it.
    while (in) {
        in.read(block, sizeof block);
        const std::streamsize got = in.gcount();
        if (got > 0 && process(block, int(got)) != 0) return true;
    }
    // Reaching the end of the file is the normal way out, so only a real read error (badbit)
    // counts as a failure here.
    return !in.bad();
}

// Cuts the text to size - 1 characters so that the terminating zero fits. `size` must be at least
// 1, since size - 1 would wrap around for 0.
void CopyField(char* field, size_t size, const std::string& text) {
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

} // namespace

bool LoadDkimLibraryFrom(const std::string& path) {
    if (g_dkim.module) return false;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    // Bound in a local table first: g_dkim changes only once all eleven entry points are there, so
    // a non-null g_dkim.module means that each of them can be called.
    DkimLibrary lib;
    lib.module = module;
    const bool bound =
        Bind(module, "DKIMSignInit", lib.signInit) && Bind(module, "DKIMSignProcess", lib.signProcess) &&
        Bind(module, "DKIMSignGetSig", lib.signGetSig) && Bind(module, "DKIMSignFree", lib.signFree) &&
        Bind(module, "DKIMVerifyInit", lib.verifyInit) && Bind(module, "DKIMVerifyProcess", lib.verifyProcess) &&
        Bind(module, "DKIMVerifyResults", lib.verifyResults) &&
        Bind(module, "DKIMVerifyGetDetails", lib.verifyGetDetails) && Bind(module, "DKIMVerifyFree", lib.verifyFree) &&
        Bind(module, "DKIMVersion", lib.version) && Bind(module, "DKIMGetErrorString", lib.errorString);
    if (!bound) {
        dlclose(module);
        return false;
    }
    g_dkim = lib;
    return true;
}

bool LoadDkimLibrary() { return LoadDkimLibraryFrom(InstallRoot() + "App/Sealmark.so"); }

void ReleaseDkimLibrary() {
    if (g_dkim.module) dlclose(g_dkim.module);
    // Back to null pointers: the loaded test turns false, no entry point of the closed module can
    // be reached, and a later load is accepted again.
    g_dkim = DkimLibrary();
}

bool IsDkimLibraryLoaded() { return g_dkim.module != nullptr; }

bool LoadDomainKeysLibraryFrom(const std::string& path) {
    struct stat info {};
    if (g_domainKeys.module || stat(path.c_str(), &info) != 0) return false;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    DomainKeysLibrary lib;
    lib.module = module;
    if (!Bind(module, "DomainKeysOpen", lib.open) || !Bind(module, "DomainKeysClose", lib.close) ||
        !Bind(module, "DomainKeysVerify", lib.verify) || !Bind(module, "DomainKeysSign", lib.sign)) {
        dlclose(module);
        return false;
    }
    int status = 0;
    lib.handle = lib.open(&status);
    // A handle that came with an error status is still given back, and before dlclose, because the
    // close function lives in the module.
    if (lib.handle && status != 0) lib.close(lib.handle);
    // Without a usable handle every verification would be an internal error:
    // the start is refused instead of reported as loaded.
    if (!lib.handle || status != 0) {
        dlclose(module);
        return false;
    }
    g_domainKeys = lib;
    return true;
}

bool LoadDomainKeysLibrary() { return LoadDomainKeysLibraryFrom(InstallRoot() + "App/DomainKeys.so"); }

void ReleaseDomainKeysLibrary() {
    // The handle goes first: its close function is code inside the module that the next line
    // unloads.
    if (g_domainKeys.handle) g_domainKeys.close(g_domainKeys.handle);
    if (g_domainKeys.module) dlclose(g_domainKeys.module);
    g_domainKeys = DomainKeysLibrary();
}

bool IsDomainKeysLibraryLoaded() { return g_domainKeys.handle != nullptr; }

bool VerifyDkimMessage(DkimWorkArea& workArea, const std::string& messageFile) {
    workArea = DkimWorkArea();
    // The result of each early return below: callers find "no signature" and not what an earlier
    // message left in the work area.
    workArea.overallCode = kDkimNoSignature;
    if (!g_dkim.module) return false;
    // Opened once just to see whether the file is readable, so that a missing file returns before
    // a library context exists that would have to be freed.
    std::ifstream probe(messageFile, std::ios::binary);
    if (!probe) return false;
    probe.close();
    const auto& settings = GlobalSettings("DKDKIM");
    DKIMVerifyOptions options{};
    options.honorBodyLengthTag = settings.GetBool("DKIMVerifyHonorBodyLengthTag", false);
    options.checkPractices = settings.GetBool("DKIMHonorADSP", true);
    options.subjectRequired = settings.GetBool("DKIMVerifySubjectIsRequired", false);
    DKIMContext ctx{};
    // From here on a started context must reach verifyFree on every way out; if verifyInit itself
    // refuses, there is none to free.
    if (g_dkim.verifyInit(&ctx, &options) != 0) return false;
    const bool read =
        StreamFile(messageFile, [&](const char* data, int length) { return g_dkim.verifyProcess(&ctx, data, length); });
    if (!read) {
        g_dkim.verifyFree(&ctx);
        return false;
    }
    workArea.overallCode = g_dkim.verifyResults(&ctx);
    int count = 0;
    DKIMVerifyDetails* details = nullptr;
    // Zeroed, so that `practices` is a valid empty string even when the library writes nothing to
    // it.
    char practices[kDkimPracticesSize] = {};
    if (g_dkim.verifyGetDetails(&ctx, &count, &details, practices) == 0 && details) {
        for (int i = 0; i < count; ++i) {
            // A null text becomes an empty entry instead of being left out, since signatures[i]
            // and resultCodes[i] must describe the same signature. The texts are copied before
            // verifyFree, so the work area holds no pointer of the library.
            std::string text = details[i].signature ? details[i].signature : "";
            if (text.size() > kSignatureTextCap) text.resize(kSignatureTextCap);
            workArea.signatures.push_back(std::move(text));
            workArea.resultCodes.push_back(details[i].result);
        }
        workArea.signatureCount = count;
    }
    workArea.practices = practices;
    g_dkim.verifyFree(&ctx);
    return true;
}

std::string GetTagValue(size_t size, const std::string& fallback, std::string_view text, std::string_view tag) {
    auto trim = [](std::string_view v) {
        const char* blanks = " \t\r\n";
        const size_t b = v.find_first_not_of(blanks);
        if (b == std::string_view::npos) return std::string();
        return std::string(v.substr(b, v.find_last_not_of(blanks) - b + 1));
    };
    // Walks the parts between semicolons. For "a=1; b=2" and the tag "b", the first part "a=1" has
    // another name, so pos moves to 4; the part " b=2" trims to the name "b" and gives "2". Only
    // the first "=" of a part divides it, so a value may contain more of them, such as base64
    // padding. If a tag occurs twice, the first one wins.
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t semi = text.find(';', pos);
        if (semi == std::string_view::npos) semi = text.size();
        const std::string_view part = text.substr(pos, semi - pos);
        const size_t eq = part.find('=');
        if (eq != std::string_view::npos && trim(part.substr(0, eq)) == tag) {
            std::string value = trim(part.substr(eq + 1));
            // With size 256 at most 255 characters stay. The cut can end in a blank, hence the
            // second trim. A size of 0 means no limit.
            if (size > 0 && value.size() > size - 1) value = trim(value.substr(0, size - 1));
            return value;
        }
        // After the last part semi equals text.size(), so pos moves one past it and the loop ends.
        pos = semi + 1;
    }
    return fallback;
}

std::string GetDkimSignatureDomain(int index, const DkimWorkArea& workArea) {
    if (index < 0 || index >= int(workArea.signatures.size())) return {};
    const std::string& text = workArea.signatures[size_t(index)];
    // The stored text can begin with the field name. Without skipping "DKIM-Signature:" the first
    // tag's name would be read together with it, and a d= standing first would be missed.
    const size_t colon = text.find(':');
    std::string domain =
        GetTagValue(256, "", std::string_view(text).substr(colon == std::string::npos ? 0 : colon + 1), "d");
    // A folded header can carry line breaks and blanks inside the value; GetTagValue trims only
    // its ends.
    domain.erase(std::remove_if(domain.begin(), domain.end(), [](unsigned char c) { return std::isspace(c); }),
                 domain.end());
    return domain;
}

// Works without the library too: after a release the pointer is null and the fixed text is
// returned.
const char* DkimErrorString(int code) { return g_dkim.errorString ? g_dkim.errorString(code) : "unknown error"; }

bool SignDkimMessage(const std::string& domain, const DkimSelectorRecord& selector, DkimSignResult& result,
                     const std::string& messageFile) {
    // An early return leaves the struct's initial status of -25, so a failure before the library
    // was asked never looks like status 0.
    result = DkimSignResult();
    if (!g_dkim.module || domain.empty()) return false;
    std::ifstream probe(messageFile, std::ios::binary);
    if (!probe) return false;
    probe.close();
    const auto& settings = GlobalSettings("DKDKIM");
    // In the canonicalization field the body's mode takes the upper 16 bits and the header's the
    // lower: 1 and 1 give 65536 + 1 = 65537.
    DKIMSignOptions options{};
    int ttlDays = settings.GetInt("DKIMSignatureTTL", 7);
    if (ttlDays <= 0) ttlDays = 7;
    // Widened to 64 bits before the multiplication so that a large day count cannot overflow an
    // int. The default of 7 days adds 604800 seconds; zero or a negative setting falls back to it.
    options.expireTime = int64_t(std::time(nullptr)) + int64_t(ttlDays) * 86400;
    // 0 simple, 1 relaxed, as stored.
    options.canonicalization =
        (settings.GetInt("DKIMBodyCanon", 1) << 16) | (settings.GetInt("DKIMHeaderCanon", 1) & 0xFFFF);
    // l= lets anyone append content under our signature: off unless asked for.
    options.includeBodyLengthTag = settings.GetBool("DKIMSignWithBodyLengthTag", false);
    options.includeQueryMethod = settings.GetBool("DKIMSignWithQueryMethod", true);
    options.includeTimeStamp = settings.GetBool("DKIMSignWithTimeStamp", true);
    // The library signs with SHA-256 whatever is stored (SHA-1 is no longer
    // accepted by verifiers).
    options.hashAlgorithm = 2;
    options.bodyHashAlgorithm = 2;
    options.includeCopiedHeaders = settings.GetBool("DKIMSignWithCopiedHeaders", false);
    // The smaller of the field's size and 80 bytes, so at most 79 characters and the terminating
    // zero.
    CopyField(options.selector, std::min(sizeof options.selector, kSelectorCap + 1), selector.Name);
    CopyField(options.domain, sizeof options.domain, domain);
    DKIMContext ctx{};
    result.status = g_dkim.signInit(&ctx, &options);
    if (result.status != 0) return false;
    // Holds the last signProcess code. The lambda both stores and returns it, so a refused block
    // ends the streaming and its code is reported in place of a signature.
    int status = 0;
    StreamFile(messageFile,
               [&](const char* data, int length) { return status = g_dkim.signProcess(&ctx, data, length); });
    std::string buffer(DkimSignResult::kSignatureSize, '\0');
    result.status =
        status != 0 ? status : g_dkim.signGetSig(&ctx, selector.PrivateKey.c_str(), buffer.data(), int(buffer.size()));
    g_dkim.signFree(&ctx);
    // The buffer is 5000 bytes of zeros that the library writes into; c_str() keeps just the text
    // up to the first zero.
    if (result.status == 0) result.signature = buffer.c_str();
    return result.status == 0 && !result.signature.empty();
}

int DomainKeysVerify(const std::string& messageFile, const std::string& keyRecord, const std::string& signature) {
    if (!g_domainKeys.handle) return 10;
    // A loaded library's fault must not end the session; the check logs it.
    try {
        return g_domainKeys.verify(g_domainKeys.handle, messageFile.c_str(), keyRecord.c_str(), signature.c_str());
    } catch (...) {
        return kDomainKeysLibraryFault;
    }
}

std::string DomainKeysSign(const std::string& messageFile, const std::string& privateKeyPem, bool simple,
                           const std::string& headers) {
    if (!g_domainKeys.handle) return {};
    char out[1024] = {};
    const int status = g_domainKeys.sign(g_domainKeys.handle, messageFile.c_str(), privateKeyPem.c_str(),
                                         simple ? kDkCanonSimple : kDkCanonNofws, headers.c_str(), out, sizeof out);
    return status == 0 ? std::string(out) : std::string();
}
