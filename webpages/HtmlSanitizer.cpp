/*
 * Rewrites a mail's HTML in place, in four passes over the same string, each working on what the
 * pass before it left. The first scans the attributes of opening tags and cuts out the unwanted
 * ones, the second gives script elements a disabling type, the third adds a target to links, and
 * the last erases whole meta, base and link tags. The text is scanned by position and no document
 * tree is built, so after an insert or erase a pass must set its position anew before it goes on.
 */
#include "webpages/HtmlSanitizer.h"

#include "foundation/text/TextFunctions.h"

#include <cctype>

namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// `prefix` (any case) at `at`; false past the end.
bool StartsNoCaseAt(std::string_view text, size_t at, std::string_view prefix) {
    return at <= text.size() && StringStartsWith(text.substr(at), prefix);
}

class AttributeScanner {
public:
    // Keeps a reference to the caller's string, which must outlive the scanner and is edited
    // directly.
    AttributeScanner(std::string& html, bool showImages) : html_(html), showImages_(showImages) {}

    void Run() {
        size_t at = 0;
        while ((at = html_.find('<', at)) != std::string::npos) {
            ++at;
            // Only a letter or digit straight after the bracket starts a scan, so closing tags and
            // comments are passed over.
            if (at < html_.size() && IsAlnum(html_[at])) at = ScanTag(at);
        }
    }

private:
    // From the tag name on; answers where scanning goes on.
    size_t ScanTag(size_t at) {
        while (at < html_.size() && IsAlnum(html_[at])) ++at;
        // Without white space after the name, as in "<b>", the scan of this tag ends here.
        if (at >= html_.size() || !IsSpace(html_[at])) return at;
        for (;;) {
            while (at < html_.size() && IsSpace(html_[at])) ++at;
            if (at >= html_.size() || html_[at] == '>') return at;
            const size_t name = at;
            while (at < html_.size() && IsAlnum(html_[at])) ++at;
            const size_t nameLength = at - name;
            if (nameLength == 0) {
                // Not an attribute name ("/", "-", a stray quote): step over it.
                ++at;
                continue;
            }
            while (at < html_.size() && IsSpace(html_[at])) ++at;
            // For an attribute without "=", the value position stays at whatever follows the name.
            size_t value = at;
            bool tagEnds = false;
            if (at < html_.size() && html_[at] == '=') {
                ++at;
                while (at < html_.size() && IsSpace(html_[at])) ++at;
                value = at;
                if (at < html_.size() && (html_[at] == '"' || html_[at] == '\'')) {
                    // A quoted value ends at its own quote or at a closing bracket, whichever
                    // comes first. The bracket case sets tagEnds, so the scan of this tag stops
                    // there even though the quote was never closed.
                    const char quote = html_[at];
                    value = at + 1;
                    ++at;
                    while (at < html_.size() && html_[at] != quote && html_[at] != '>') ++at;
                    if (at < html_.size() && html_[at] == quote)
                        ++at;
                    else
                        tagEnds = true;
                } else {
                    while (at < html_.size() && !IsSpace(html_[at]) && html_[at] != '>') ++at;
                }
            }
            while (at < html_.size() && IsSpace(html_[at])) ++at;
            // The white space after the value has been skipped by now and goes with the attribute:
            // `<img onload="x" alt="y">` becomes `<img alt="y">`.
            if (Removed(name, nameLength, value)) {
                if (at >= html_.size()) {
                    // The attribute runs to the end of the text, so everything from its name on is
                    // cut and the new size ends the search in Run.
                    html_.erase(name);
                    return html_.size();
                }
                html_.erase(name, at - name);
                // The text behind the cut has moved up to where the name was, so scanning resumes
                // there and the next attribute is not skipped.
                at = name;
            }
            if (tagEnds) return at;
        }
    }

    // Decides by name and, for "src", by how the value begins. A name starting with "on" counts
    // from five characters up: "onclick" goes, while "once" with four stays. A "src" stays when
    // images are shown or its value starts with "cid".
    bool Removed(size_t name, size_t length, size_t value) const {
        if (length >= 5 && StartsNoCaseAt(html_, name, "on")) return true;
        if (StringEquals(std::string_view(html_).substr(name, length), "contentEditable")) return true;
        return !showImages_ && StringEquals(std::string_view(html_).substr(name, length), "src") &&
               !StartsNoCaseAt(html_, value, "cid");
    }

    std::string& html_;
    bool showImages_;
};

void DisableScripts(std::string& html) {
    static const std::string kTag = "<script";
    static const std::string kDisabled = " type=\"disabled\"";
    for (size_t at = html.find(kTag); at != std::string::npos; at = html.find(kTag, at)) {
        // The type is inserted directly behind the tag name, ahead of a type the tag may already
        // have; HTML parsers keep the first of two attributes with the same name. The position
        // then moves past the insertion before the search goes on.
        at += kTag.size();
        html.insert(at, kDisabled);
        at += kDisabled.size();
    }
}

// The closing angle bracket of the tag that starts at `at`, outside double
// quotes; npos when there is none.
size_t TagEnd(const std::string& html, size_t at) {
    // Each double quote flips the state, so in `title="a>b">` the first bracket is skipped and the
    // second is the answer.
    bool quoted = false;
    for (; at < html.size(); ++at) {
        if (html[at] == '"') quoted = !quoted;
        if (html[at] == '>' && !quoted) return at;
    }
    return std::string::npos;
}

void OpenLinksInNewWindow(std::string& html) {
    static const std::string kTarget = " target=\"_blank\"";
    for (size_t at = 0; at < html.size(); ++at) {
        if (!StartsNoCaseAt(html, at, "<A ")) continue;
        const size_t end = TagEnd(html, at + 3);
        // With no closing bracket for this link, the pass ends and the rest stays unchanged.
        if (end == std::string::npos) return;
        for (size_t h = at + 3; h + 5 <= end; ++h) {
            if (!StartsNoCaseAt(html, h, "href=")) continue;
            size_t v = h + 5;
            while (v < end && (html[v] == ' ' || html[v] == '\t' || html[v] == '\r' || html[v] == '\n')) ++v;
            // Only a double-quoted address gets the target. One that starts with "#" points into
            // the mail itself and is left to open in place.
            if (v + 1 < end && html[v] == '"' && html[v + 1] != '#') {
                html.insert(end, kTarget);
                // Moves on to the closing bracket, now shifted by the inserted text, so the same
                // tag is not handled twice.
                at = end + kTarget.size();
            }
            // The first "href=" decides, whether or not a target was added.
            break;
        }
    }
}

// Meta, base and link tags go whole: a refresh or a base address would lead
// the frame elsewhere, and the browser fetches a prefetch link whatever the
// frame's policy says.
void RemoveMetaBaseAndLink(std::string& html) {
    for (size_t at = 0; (at = html.find('<', at)) != std::string::npos;) {
        size_t nameLength = 0;
        if (StartsNoCaseAt(html, at + 1, "meta") || StartsNoCaseAt(html, at + 1, "base") ||
            StartsNoCaseAt(html, at + 1, "link"))
            nameLength = 4;
        const size_t after = at + 1 + nameLength;
        // The character after the four letters must not continue the name: "<base>" matches,
        // "<basefont>" does not.
        if (nameLength == 0 || (after < html.size() && IsAlnum(html[after]))) {
            ++at;
            continue;
        }
        const size_t end = TagEnd(html, after);
        // A tag that never closes takes the rest of the text with it. The position stays where it
        // is, so a tag that moves up into the gap is examined next.
        html.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
}

} // namespace

void SanitizeMailHtml(std::string& html, bool showExternalImages) {
    AttributeScanner(html, showExternalImages).Run();
    DisableScripts(html);
    // "cid:" references stay as they are: the frame cannot load them, and
    // they lead nowhere else.
    OpenLinksInNewWindow(html);
    RemoveMetaBaseAndLink(html);
}
