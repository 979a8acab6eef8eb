/*
 * Runs a byte sequence through iconv in pieces of one fixed buffer, appending each piece to the
 * caller's string. Bad input is replaced and skipped so that the loop can go on, and a last call
 * without input flushes the shift state before success is reported. The descriptor is opened for
 * each call and closed on every way out.
 */
#include "foundation/text/CharsetIconv.h"

#include <iconv.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Owns the descriptor; copying is disabled because a second owner would close it again.
class IconvHandle {
public:
    explicit IconvHandle(const char* from) : m_cd(iconv_open("UTF-8", from)) {}
    ~IconvHandle() {
        if (Valid()) iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

} // namespace

IconvResult IconvToUtf8(const char* bytes, size_t length, const char* iconvName, std::string& out) {
    if (iconvName == nullptr) return IconvResult::UnknownCharset;
    IconvHandle cd(iconvName);
    // errno still comes from iconv_open, which uses EINVAL for a conversion it does not support.
    if (!cd.Valid()) return errno == EINVAL ? IconvResult::UnknownCharset : IconvResult::Failed;

    // A bad UTF-16 unit is skipped whole, so the units after it stay aligned.
    const size_t unit = std::strncmp(iconvName, "UTF-16", 6) == 0 ? 2 : 1;
    char* in = const_cast<char*>(bytes); // iconv's interface is not const-correct
    size_t inLeft = length;
    char buffer[4096];
    bool flushing = false;
    for (;;) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = flushing ? iconv(cd.Get(), nullptr, nullptr, &outPtr, &outLeft)
                             : iconv(cd.Get(), &in, &inLeft, &outPtr, &outLeft);
        // Saved at once, because the append may allocate and change errno.
        const int error = errno;
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (rc != static_cast<size_t>(-1)) {
            if (flushing) return IconvResult::Converted;
            flushing = true; // write out what a stateful charset still holds
            continue;
        }
        switch (error) {
            // The buffer was full. What it held is already in out, so the next round continues
            // from where in now points.
            case E2BIG:
                break;
            case EILSEQ:
                // The pointer must advance before inLeft shrinks, as both steps take the same
                // minimum of unit and inLeft.
                out += kReplacement;
                in += std::min(unit, inLeft);
                inLeft -= std::min(unit, inLeft);
                break;
            case EINVAL: // cut off at the end
                out += kReplacement;
                // Dropping the unfinished rest makes the next call succeed with no input, which
                // leads on to the flush.
                inLeft = 0;
                break;
            default:
                return IconvResult::Failed;
        }
    }
}
