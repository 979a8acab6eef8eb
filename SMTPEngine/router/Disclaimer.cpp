/*
 * Completes disclaimer templates and joins them with the bodies of a message, as HTML and as plain
 * text. PrepareDisclaimerHtml turns the template into a full page with a placeholder for the
 * original body; SplitDisclaimerTemplate must follow it, as it derives the item's HTML and text
 * variants from that page. The insert functions only read the item, so one prepared item can serve
 * many messages, and they replace the message's bodies. Tags are found by a plain text scan, and
 * libxml2 is used only to turn HTML into text.
 */
#include "SMTPEngine/router/Disclaimer.h"

#include "foundation/mail/MimeMessage.h"
#include "foundation/text/TextFunctions.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr std::string_view kPlaceholderTag = "qm:original_body";
// A section under this tag is dropped from the HTML variant and unwrapped in the text variant; the
// next tag works the other way round.
constexpr std::string_view kTextOnlyTag = "qm:text_only";
constexpr std::string_view kHtmlOnlyTag = "qm:html_only";
constexpr size_t npos = std::string::npos;

// The position of the tag "<name" (any case, "name" may start with "/"),
// outside comments, from `from`; the name must end there ("<head" is not
// "<header"). The last one when `last`.
size_t FindTag(std::string_view text, std::string_view name, size_t from = 0, bool last = false) {
    size_t found = npos;
    for (size_t i = from; i < text.size();) {
        const size_t open = text.find('<', i);
        if (open == npos) break;
        if (text.compare(open, 4, "<!--") == 0) {
            const size_t close = text.find("-->", open + 4);
            // Nothing after an open comment counts as a tag; with `last`, a match found before it
            // still stands.
            if (close == npos) break;
            i = close + 3;
            continue;
        }
        // The character after the name decides: for "body" found at 0 it is the one at 0 + 1 + 4 =
        // 5, which must be a closing bracket, a slash or white space, or the text must end there.
        const size_t after = open + 1 + name.size();
        if (StringStartsWith(text.substr(open + 1), name) &&
            (after == text.size() || text[after] == '>' || text[after] == '/' ||
             std::isspace(static_cast<unsigned char>(text[after])))) {
            found = open;
            if (!last) break;
        }
        i = open + 1;
    }
    return found;
}

size_t FindLastTag(std::string_view text, std::string_view name) { return FindTag(text, name, 0, true); }

// Just after the ">" that closes the tag at `tag`; the end when unclosed.
size_t AfterTag(std::string_view text, size_t tag) {
    // Passing npos is allowed: find then gives npos as well and the answer is the text size, so
    // that an insertion there goes to the end.
    const size_t close = text.find('>', tag);
    return close == npos ? text.size() : close + 1;
}

// Inserts at `at`, or at the end when the tag looked for was not found (it
// may stand inside a comment the template leaves open).
void InsertAt(std::string& text, size_t at, std::string_view what) { text.insert(std::min(at, text.size()), what); }

std::string CloseTagName(std::string_view name) { return std::string("/").append(name); }

// The end of the element whose start tag is at `start`: after its end tag,
// or after the start tag alone when it closes itself or has no end tag.
size_t ElementEnd(std::string_view text, size_t start, std::string_view name) {
    const size_t open = AfterTag(text, start);
    // Testing for the closing bracket as well keeps an unclosed tag that merely ends in a slash
    // from passing as one that closes itself.
    if (open >= 2 && text[open - 1] == '>' && text[open - 2] == '/') return open;
    const size_t close = FindTag(text, CloseTagName(name), open);
    return close == npos ? open : AfterTag(text, close);
}

std::string RemoveSections(std::string text, std::string_view name) {
    // The search resumes at the same position, because the erase has moved the following text
    // there.
    for (size_t at = FindTag(text, name); at != npos; at = FindTag(text, name, at))
        text.erase(at, ElementEnd(text, at, name) - at);
    return text;
}

std::string UnwrapSections(std::string text, std::string_view name) {
    // Start and end tags go in two separate passes, so a stray one of either kind is removed too;
    // what stood between them stays.
    for (size_t at = FindTag(text, name); at != npos; at = FindTag(text, name, at))
        text.erase(at, AfterTag(text, at) - at);
    const std::string close = CloseTagName(name);
    for (size_t at = FindTag(text, close); at != npos; at = FindTag(text, close, at))
        text.erase(at, AfterTag(text, at) - at);
    return text;
}

std::string ReplacePlaceholders(std::string text, std::string_view replacement) {
    // Resuming after the inserted text keeps a replacement that itself holds the placeholder from
    // being replaced again without end.
    for (size_t at = FindTag(text, kPlaceholderTag); at != npos;
         at = FindTag(text, kPlaceholderTag, at + replacement.size()))
        text.replace(at, ElementEnd(text, at, kPlaceholderTag) - at, replacement);
    return text;
}

// ---- HTML to text ----------------------------------------------------------

bool IsBlockElement(std::string_view name) {
    // The names are in lower case, as libxml2's HTML parser delivers them, so a plain comparison
    // is enough.
    static constexpr std::string_view kBlocks[] = {
        "p",       "div",     "h1",         "h2",     "h3",  "h4",      "h5",      "h6",       "ul",     "ol",  "li",
        "table",   "tr",      "blockquote", "pre",    "hr",  "address", "center",  "dl",       "dt",     "dd",  "form",
        "section", "article", "header",     "footer", "nav", "aside",   "caption", "fieldset", "figure", "main"};
    for (std::string_view block : kBlocks)
        if (block == name) return true;
    return false;
}

// Collects text the way a browser lays it out: white space is only noted in space_ and written as
// one blank before the next visible character, never at the start of a line. Text of "a", three
// blanks and "b" becomes "a b", and blanks before a line break vanish.
class TextWriter {
public:
    void Text(const char* text, bool preformatted) {
        for (const char* c = text; *c; ++c) {
            // Preformatted text keeps its blanks and line breaks; only blanks at the end of a line
            // are cut.
            if (preformatted) {
                if (*c == '\n') TrimLine();
                out_ += *c;
                continue;
            }
            if (std::isspace(static_cast<unsigned char>(*c))) {
                space_ = true;
                continue;
            }
            if (space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
            space_ = false;
            out_ += *c;
        }
    }
    void Space() { space_ = true; }
    // Ends the line even when it is empty, so two in a row leave an empty line, whereas Block does
    // nothing on a line not yet begun.
    void Break() {
        TrimLine();
        out_ += '\n';
        space_ = false;
    }
    // Nested blocks that open or close together therefore give one line break, not one each.
    void Block() {
        if (!out_.empty() && out_.back() != '\n') Break();
        space_ = false;
    }
    std::string Result() {
        TrimLine();
        std::string result;
        int breaks = 0;
        for (char c : out_) {
            // Counts line breaks in a row: of four, the first two are kept and the others dropped,
            // which leaves one empty line between paragraphs.
            breaks = c == '\n' ? breaks + 1 : 0;
            if (breaks <= 2) result += c; // at most one empty line
        }
        const size_t first = result.find_first_not_of('\n');
        if (first == npos) return {};
        result.erase(0, first);
        while (!result.empty() && result.back() == '\n') result.pop_back();
        return result;
    }

private:
    void TrimLine() {
        while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
    }
    std::string out_;
    bool space_ = false;
};

// Bounds the recursion of WalkNodes, so that deeply nested HTML cannot exhaust the stack; the
// content of elements at this depth is left out.
constexpr int kMaxTextDepth = 256;

// Siblings are taken by the loop and only children by recursion, so a long flat document costs no
// stack. `preformatted` counts the open "pre" elements around the node.
void WalkNodes(xmlNode* node, TextWriter& writer, int preformatted, int depth) {
    for (; node; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) writer.Text(reinterpret_cast<const char*>(node->content), preformatted > 0);
            continue;
        }
        if (node->type != XML_ELEMENT_NODE || !node->name) continue;
        const std::string_view name = reinterpret_cast<const char*>(node->name);
        // Skipping the element skips its whole subtree, so scripts, styles and the page title
        // never reach the text.
        if (name == "script" || name == "style" || name == "head" || name == "title") continue;
        if (name == "br") {
            writer.Break();
            continue;
        }
        // Without the pending blank the texts of neighbouring cells would run together: cells "a"
        // and "b" give "a b".
        if (name == "td" || name == "th") writer.Space();
        const bool block = IsBlockElement(name);
        if (block) writer.Block();
        if (depth < kMaxTextDepth) WalkNodes(node->children, writer, preformatted + (name == "pre" ? 1 : 0), depth + 1);
        if (block) writer.Block();
    }
}

// ---- Taking the original HTML body apart ----------------------------------

struct OriginalHtml {
    // Kept apart from `head`, because an empty head still counts as one: InsertDisclaimerHtml
    // removes the template's head only when the original had none at all.
    bool hasHead = false;
    std::string head;
    std::string bodyAttributes;
    std::string content;
};

bool IsBlank(std::string_view text) {
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

// An unterminated comment would hide whatever follows it: the disclaimer.
void CloseOpenComment(std::string& content) {
    for (size_t at = content.find("<!--"); at != npos; at = content.find("<!--", at)) {
        const size_t close = content.find("-->", at + 4);
        if (close == npos) {
            content += "-->";
            return;
        }
        at = close + 3;
    }
}

// Takes the layers off from the outside in: the head is cut out first, then the html shell, then
// the body tags. A layer whose tags are missing or in the wrong order is left in the text, so no
// content is lost to it.
OriginalHtml SplitOriginal(std::string body) {
    OriginalHtml original;
    const size_t head = FindTag(body, "head");
    const size_t headClose = head == npos ? npos : FindTag(body, "/head", head);
    if (headClose != npos) {
        const size_t inner = AfterTag(body, head);
        original.hasHead = true;
        original.head = body.substr(inner, headClose > inner ? headClose - inner : 0);
        body.erase(head, AfterTag(body, headClose) - head);
    }
    const size_t html = FindTag(body, "html");
    const size_t htmlClose = FindLastTag(body, "/html");
    if (html != npos && htmlClose != npos && htmlClose > html) {
        const size_t inner = AfterTag(body, html);
        body = inner < htmlClose ? body.substr(inner, htmlClose - inner) : std::string();
    }
    const size_t tag = FindTag(body, "body");
    const size_t open = tag == npos ? npos : body.find('>', tag);
    // The last end tag counts, so that an earlier stray one does not cut the content short.
    const size_t close = open == npos ? npos : FindLastTag(body, "/body");
    if (close != npos && close > open) {
        // The 5 steps over the opening bracket and the word "body". The blank before the first
        // attribute stays in, so the string can go straight into another tag.
        original.bodyAttributes = body.substr(tag + 5, open - tag - 5);
        if (!original.bodyAttributes.empty() && original.bodyAttributes.back() == '/')
            original.bodyAttributes.pop_back();
        original.content = body.substr(open + 1, close - open - 1);
        // Text after the end tag still shows in the body: keep it.
        const std::string_view rest = std::string_view(body).substr(AfterTag(body, close));
        if (!IsBlank(rest)) original.content += rest;
    } else {
        original.content = body;
    }
    CloseOpenComment(original.content);
    return original;
}

// A body the disclaimer changed ends its last line like every other line of
// the message: a stored copy must not end in the middle of one.
std::string EndingTheLastLine(std::string body) {
    if (!body.empty() && body.back() != '\n') body += "\r\n";
    return body;
}

} // namespace

// A line break is kept and gains a br tag, so the lines show in HTML as they were typed. An
// ampersand is escaped even where it begins an entity, so text already escaped must not be passed.
std::string EscapeDisclaimerText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\n':
                out += "\n<br>";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void PrepareDisclaimerHtml(DisclaimerItem& item) {
    std::string t = item.record.templ;
    const int type = item.record.type;
    if (item.record.escapehtml) {
        // Only a placed template has a placeholder to preserve: the text on either side is escaped
        // and a standard placeholder is put between. In the other types the whole template is
        // plain text.
        const size_t start = type == kDisclaimerPlaced ? FindTag(t, kPlaceholderTag) : npos;
        const size_t close = start == npos ? npos : FindTag(t, CloseTagName(kPlaceholderTag), start);
        if (close != npos)
            t = EscapeDisclaimerText(std::string_view(t).substr(0, start)) + std::string(kDisclaimerPlaceholder) +
                EscapeDisclaimerText(std::string_view(t).substr(AfterTag(t, close)));
        else
            t = EscapeDisclaimerText(t);
    }
    // Must come before the tag searches, which see nothing after an open comment, not even tags
    // appended here.
    CloseOpenComment(t);
    // Each step relies on the tags of the steps before it. For the template "Hi" the html pair
    // goes around it, the empty head pair after the html start tag, the body start tag after the
    // head, and the body end tag before the html end tag, so "Hi" ends up inside the body.
    if (FindTag(t, "html") == npos) t.insert(0, "<HTML>");
    if (FindTag(t, "/html") == npos) t += "</HTML>";
    if (FindTag(t, "head") == npos) InsertAt(t, AfterTag(t, FindTag(t, "html")), "<HEAD>");
    if (FindTag(t, "/head") == npos) InsertAt(t, AfterTag(t, FindTag(t, "head")), "</HEAD>");
    if (FindTag(t, "body") == npos) InsertAt(t, AfterTag(t, FindTag(t, "/head")), "<BODY>");
    if (FindTag(t, "/body") == npos) InsertAt(t, FindLastTag(t, "/html"), "</BODY>");
    // A disclaimer that comes first has the original placed at the end of the body, one that comes
    // last at its start. A placed template without a placeholder gets none, and
    // InsertDisclaimerHtml then refuses it.
    if (FindTag(t, kPlaceholderTag) == npos) {
        if (type == kDisclaimerFirst)
            InsertAt(t, FindLastTag(t, "/body"), kDisclaimerPlaceholder);
        else if (type == kDisclaimerLast)
            InsertAt(t, AfterTag(t, FindTag(t, "body")), kDisclaimerPlaceholder);
    }
    item.record.templ = std::move(t);
}

void SplitDisclaimerTemplate(DisclaimerItem& item) {
    std::string t = item.record.templ;
    const size_t placeholder = FindTag(t, kPlaceholderTag);
    if (placeholder != npos) {
        // The line break goes on the side of the placeholder that faces the disclaimer.
        if (item.record.type == kDisclaimerFirst)
            t.insert(placeholder, "<BR/>");
        else if (item.record.type == kDisclaimerLast)
            t.insert(ElementEnd(t, placeholder, kPlaceholderTag), "<BR/>");
    }
    item.html = UnwrapSections(RemoveSections(t, kTextOnlyTag), kHtmlOnlyTag);
    const std::string text = UnwrapSections(RemoveSections(t, kHtmlOnlyTag), kTextOnlyTag);
    // The placeholder becomes a plain text marker before the conversion, which would drop it as an
    // unknown element; InsertDisclaimerText looks for that marker.
    item.text = HtmlToText(ReplacePlaceholders(text, kOriginalEmailMarker));
    item.textBuilt = true;
}

std::string HtmlToText(std::string_view html) {
    if (html.empty()) return {};
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    // Without a parsed document the input comes back unchanged, tags included, rather than being
    // lost.
    if (!doc) return std::string(html);
    TextWriter writer;
    WalkNodes(xmlDocGetRootElement(doc), writer, 0, 0);
    // The writer holds copies of the text, so the tree can go before the result is made.
    xmlFreeDoc(doc);
    return writer.Result();
}

bool InsertDisclaimerHtml(CMimeMessage& message, const DisclaimerItem& item) {
    if (message.HtmlBodyState() != CMimeMessage::BodyState::Editable) return false;
    const std::string_view variant = item.html;
    const size_t placeholder = FindTag(variant, kPlaceholderTag);
    if (placeholder == npos) return false;
    const OriginalHtml original = SplitOriginal(message.HtmlBody());

    // The frame before the placeholder takes the original's body attributes
    // and head; the prepared item itself stays as it is.
    std::string before(variant.substr(0, placeholder));
    const std::string_view after = variant.substr(ElementEnd(variant, placeholder, kPlaceholderTag));
    const size_t bodyTag = FindTag(before, "body");
    // The attributes go in after the template's own; HTML parsers keep the first of two equal
    // attributes, so the template's value wins.
    if (!original.bodyAttributes.empty() && bodyTag != npos) {
        size_t close = before.find('>', bodyTag);
        if (close != npos) {
            // Steps back over the slash of a tag that closes itself, so that the attributes stand
            // before it.
            if (before[close - 1] == '/') --close;
            before.insert(close, original.bodyAttributes);
        }
    }
    const size_t head = FindTag(before, "head");
    if (head != npos) {
        const size_t headClose = FindTag(before, "/head", head);
        // The original's head content follows the template's inside one head. If the original had
        // no head, the template's is removed; with an end tag missing, only the start tag goes.
        if (original.hasHead && headClose != npos)
            before.insert(headClose, original.head);
        else if (!original.hasHead)
            before.erase(head, AfterTag(before, headClose == npos ? head : headClose) - head);
    }
    message.SetHtmlBody(EndingTheLastLine(before + original.content + std::string(after)));
    return true;
}

bool InsertDisclaimerText(const DisclaimerItem& item, CMimeMessage& message) {
    if (!item.textBuilt || message.TextBodyState() != CMimeMessage::BodyState::Editable) return false;
    const std::string body = message.TextBody();
    std::string out;
    const std::string& text = item.text;
    size_t from = 0;
    // The search runs over the template text and not over `out`, so a marker that occurs in the
    // message's own body is left alone.
    for (size_t at = text.find(kOriginalEmailMarker); at != npos; at = text.find(kOriginalEmailMarker, from)) {
        out.append(text, from, at - from);
        out += body;
        from = at + kOriginalEmailMarker.size();
    }
    // A marker found would have moved `from` past it, so 0 means there was none: the body goes
    // first and the whole disclaimer text after it.
    if (from == 0) {
        // A template that places no original must not drop it.
        out = body;
        if (!out.empty() && out.back() != '\n') out += "\r\n";
    }
    out.append(text, from, npos);
    message.SetTextBody(EndingTheLastLine(std::move(out)));
    return true;
}

bool InsertDisclaimer(const DisclaimerItem& item, CMimeMessage& message) {
    // Both calls run before the results are combined, so that a message with an HTML and a text
    // body gets the disclaimer in both.
    const bool html = InsertDisclaimerHtml(message, item);
    const bool text = InsertDisclaimerText(item, message);
    return html || text;
}
