#pragma once
// What the tests of the system's own messages share: templates rendered by
// xsltproc (the program renders with the web layer's translator, which this
// layer cannot reach), a Templates folder of the test's own holding the
// installed templates and the logo, the queued rows with their stored
// messages, and a mail reader's view of a message (Python's email package).
#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/QueueFiles.h"
#include "services/SystemMessage.h"
#include "testsupport/TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace systemmsgtest {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void WriteAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs a test's fixed command line; its exit status and standard output.
inline int Run(const std::string& command, std::string& output) {
    output.clear();
    return qmtest::RunShell(command, &output);
}

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The document of the last rendering.
inline std::string& LastRenderedXml() {
    static std::string xml;
    return xml;
}

// xsltproc as the renderer; the "[$...$]" phrases of the stylesheet are
// put into the language first, as the program's translator does.
inline void RenderWithXsltproc(const std::string& stylesheet, const std::string& language, const std::string& xml,
                               std::string& out) {
    LastRenderedXml() = xml;
    std::string style = ReadAll(stylesheet);
    if (style.empty() && !fs::exists(stylesheet)) throw std::runtime_error("no stylesheet " + stylesheet);
    CLanguageStrings::Instance().TranslateMarkers(style, language);
    const std::string translated = qm::MakeTempFileName();
    WriteAll(translated, style);
    const std::string input = qm::MakeTempFileName();
    WriteAll(input, xml);
    std::string output;
    const int status = Run("xsltproc --nonet " + Quoted(translated) + " " + Quoted(input) + " 2>/dev/null", output);
    fs::remove(input);
    fs::remove(translated);
    if (status != 0) throw std::runtime_error("xsltproc failed with " + std::to_string(status));
    out = output;
}

// A temporary and a Templates folder of the test's own: the installed
// templates and logo, and whatever a test adds.
class Folders {
public:
    Folders() {
        root_ = fs::temp_directory_path() / ("qmsysmsg-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
        fs::remove_all(root_);
        fs::create_directories(root_ / "temp");
        fs::copy(fs::path(QM_SOURCE_DIR) / "Templates", root_ / "Templates", fs::copy_options::recursive);
        qm::SetTempFolder((root_ / "temp").string() + "/");
        Set("Directories", "Templates", (root_ / "Templates").string() + "/");
    }
    ~Folders() { fs::remove_all(root_); }
    fs::path Templates() const { return root_ / "Templates"; }
    fs::path Temp() const { return root_ / "temp"; }
    void AddTemplate(const std::string& name, const std::string& text) const { WriteAll(Templates() / name, text); }

    static void Set(const char* section, const char* name, const std::string& value) {
        CGlobalSettingsMap& map = GlobalSettings(section);
        map.SetString(name, value);
        map.MergeChanges();
    }

private:
    fs::path root_;
    static inline int count_ = 0;
};

// The set-up every system-message test shares: the project's language
// texts, folders of its own, a queue rendering with xsltproc, the default
// domain 5 and English.
class Environment {
public:
    Environment() {
        CLanguageStrings::SetFilePlaces("", std::string(QM_SOURCE_DIR) + "/");
        CLanguageStrings::Instance().ResetForTest();
        RegisterLanguageTextLoader();
        Folders::Set("Domain", "DefaultDomainID", "5");
        Folders::Set("Domain", "HeloDomainName", "gateway.test");
        Folders::Set("Setup", "Language", "en");
    }
    ~Environment() {
        CLanguageStrings::SetFilePlaces("", "");
        CLanguageStrings::Instance().ResetForTest();
    }
    const Folders& Dirs() const { return folders_; }
    const CSystemMessageQueue& Messages() const { return messages_; }

private:
    Folders folders_;
    CSystemMessageQueue messages_{&RenderWithXsltproc};
};

// A stylesheet writing `body` for the document's root.
inline std::string Stylesheet(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
           "<xsl:output method=\"html\" encoding=\"UTF-8\"/>\n"
           "<xsl:template match=\"/root\">" +
           body + "</xsl:template>\n</xsl:stylesheet>\n";
}

struct Queued {
    MessageRecord row;
    std::string eml; // the stored message
};

// Every row of table messages, oldest first, with its stored message.
inline std::vector<Queued> QueuedMessages(CSmtpDB& db, const fs::path& temp) {
    std::vector<int64_t> ids;
    {
        fb::Transaction tr(*db.Handle());
        tr.Start();
        fb::Statement st(*db.Handle(), tr);
        st.Execute("select id from messages order by id");
        while (st.Fetch()) ids.push_back(st.GetInt64(1));
    }
    std::vector<Queued> out;
    for (int64_t id : ids) {
        Queued q;
        ReadMessage(q.row, db, id);
        const fs::path file = temp / ("body-" + std::to_string(id) + ".eml");
        if (q.row.msgbodyid != 0 && ReadMsgBodyToFile(db, q.row.msgbodyid, file.string())) q.eml = ReadAll(file);
        fs::remove(file);
        out.push_back(std::move(q));
    }
    return out;
}

// What Python's email package (policy default) reads of the message: one
// value per key, "part" lines joined with "|".
inline std::map<std::string, std::string> ReadAsMailReader(const std::string& eml, const fs::path& temp) {
    const fs::path file = temp / "reader.eml";
    WriteAll(file, eml);
    std::string output;
    Run("/usr/bin/python3 " + Quoted(std::string(QM_SOURCE_DIR) + "/SMTPEngine/tests/peers/read_mail.py") + " " +
            Quoted(file.string()) + " 2>&1",
        output);
    fs::remove(file);
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            fields["error"] += line + "\n";
            continue;
        }
        std::string& value = fields[line.substr(0, eq)];
        if (!value.empty()) value += "|";
        value += line.substr(eq + 1);
    }
    return fields;
}

// How often xsltproc's output of the template for the document holds a
// subject element; -1 when it does not render.
inline int SubjectElements(const fs::path& stylesheet, const std::string& xml, const fs::path& temp) {
    const fs::path input = temp / "render.xml";
    WriteAll(input, xml);
    std::string output;
    const int status = Run("xsltproc --nonet " + Quoted(stylesheet.string()) + " " + Quoted(input.string()), output);
    fs::remove(input);
    if (status != 0) return -1;
    int count = 0;
    for (size_t at = output.find("<subject>"); at != std::string::npos; at = output.find("<subject>", at + 1))
        if (output.find("</subject>", at) != std::string::npos) ++count;
    return count;
}

} // namespace systemmsgtest
