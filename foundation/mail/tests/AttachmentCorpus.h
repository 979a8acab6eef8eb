/*
 * Builds multipart messages of exactly known sizes and pairs each with the number of parts that
 * stripping must move out. Filler makes a body of a given length, Part puts headers before it,
 * Multipart joins parts under top headers and boundary lines, and Corpus collects the cases.
 * Because the builders count bytes, a case can sit one byte either side of the threshold. The
 * messages are plain strings in memory; a test that needs a file writes it itself.
 */
#pragma once
// Messages whose large top-level parts the stored form moves out, and
// messages it must keep whole: shared by the splitting tests and the
// store's own round trip through the database.
#include "foundation/mail/AttachmentSplit.h"

#include <string>
#include <vector>

namespace mailtest {

inline const std::string CRLF = "\r\n";

// Body lines of base64-looking text making exactly `size` bytes.
inline std::string Filler(std::size_t size, char c = 'Q') {
    std::string out;
    while (out.size() + 78 <= size) out += std::string(76, c) + CRLF;
    const std::size_t rest = size - out.size();
    if (rest >= 2)
        out += std::string(rest - 2, c) + CRLF;
    else
        out += std::string(rest, c); // only for sizes no test uses
    return out;
}

// A part (headers, blank line, body) of exactly `size` bytes.
inline std::string Part(std::size_t size, const std::string& type = "application/octet-stream") {
    // The size covers this head too: with the default type it takes 77 bytes, so Part(10240) gets
    // 10163 bytes of filler. The subtraction below is unsigned, so size must not be less than the
    // head's length.
    const std::string head = "Content-Type: " + type + CRLF + "Content-Transfer-Encoding: base64" + CRLF + CRLF;
    return head + Filler(size - head.size());
}

inline std::string Headers(const std::string& contentType) {
    return "From: Sender <sender@example.com>" + CRLF + "To: rcpt@example.org" + CRLF + "Subject: test" + CRLF +
           "MIME-Version: 1.0" + CRLF + "Content-Type: " + contentType + CRLF + CRLF;
}

inline std::string Multipart(const std::vector<std::string>& parts, bool closed = true, const std::string& b = "b1") {
    std::string m = Headers("multipart/mixed; boundary=\"" + b + "\"; charset=us-ascii") + "This is a preamble." + CRLF;
    // The next boundary line follows the part directly, so a part has to bring its own line end.
    for (const auto& p : parts) m += "--" + b + CRLF + p;
    if (closed) m += "--" + b + "--" + CRLF + "epilogue" + CRLF;
    return m;
}

struct CorpusCase {
    const char* name;
    std::string message;
    // Part files expected from stripping; 0 means that the message stays whole.
    int movedParts;
};

inline std::vector<CorpusCase> Corpus() {
    const std::string text = "Content-Type: text/plain; charset=utf-8" + CRLF + CRLF + "Hello" + CRLF;
    const std::string qp = "Content-Type: text/html; charset=iso-8859-1" + CRLF +
                           "Content-Transfer-Encoding: quoted-printable" + CRLF + CRLF + Filler(12000, '=');
    // The large HTML part lies one level down, so the case expects the multipart around it to move
    // as one part.
    const std::string nested = "Content-Type: multipart/alternative; boundary=inner" + CRLF + CRLF + "--inner" + CRLF +
                               text + "--inner" + CRLF + Part(11000, "text/html") + "--inner--" + CRLF;
    // The subject's literal is cut before the "e", as the hex escape would otherwise take that
    // letter as one more digit.
    const std::string eightBit = "From: J\xf6rg M\xfcller <j@example.com>" + CRLF +
                                 "Subject: Gr\xfc\xdf"
                                 "e" +
                                 CRLF + "Content-Type: multipart/mixed; BOUNDARY=zz" + CRLF + CRLF + "--zz" + CRLF +
                                 text + "--zz" + CRLF + Part(20000) + "--zz--" + CRLF;
    std::string forged = Multipart({text + kAttachmentMarkerLine.data(), Part(15000)});
    std::string lfOnly = "Content-Type: multipart/mixed; boundary=q\n\n--q\n" + std::string(12000, 'x') + "\n--q--\n";
    // The limit applies to single parts and includes 10240 itself: 10240 moves, 10239 stays, and
    // two parts of 6000 stay although together they exceed it.
    return {
        {"base64 attachment", Multipart({text, Part(30000, "application/pdf")}), 1},
        {"nested multipart", Multipart({text, nested}), 1},
        {"quoted-printable part", Multipart({qp, text}), 1},
        {"8-bit headers", eightBit, 1},
        {"part at the threshold", Multipart({text, Part(10240)}), 1},
        {"part one byte over", Multipart({text, Part(10241)}), 1},
        {"part one byte under", Multipart({text, Part(10239)}), 0},
        {"two large parts", Multipart({Part(11000), text, Part(12000)}), 2},
        {"small parts only", Multipart({text, Part(6000), Part(6000)}), 0},
        {"no closing boundary", Multipart({text, Part(20000)}, false), 0},
        {"not multipart", Headers("text/plain") + Filler(30000), 0},
        {"marker line in the body", forged, 0},
        {"bare line feeds", lfOnly, 0},
    };
}

} // namespace mailtest
