/*
 * Reads a control file into a message section and a list of recipient sections, hands out their
 * values as text or numbers, and writes the sections back. Read replaces what the object held,
 * while changes such as AddRedirectDone stay in memory until Write puts them on disk. The getters
 * use the fallback only when a name is absent, so a value that is there but doesn't start with a
 * number reads as 0.
 */
#include "SMTPEngine/RouteControl.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

std::string RouteSection::GetString(const std::string& name, const std::string& fallback) const {
    auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

int RouteSection::GetInt(const std::string& name, int fallback) const {
    auto found = values_.find(name);
    return found == values_.end() ? fallback : std::atoi(found->second.c_str());
}

int64_t RouteSection::GetInt64(const std::string& name) const {
    auto found = values_.find(name);
    return found == values_.end() ? 0 : std::strtoll(found->second.c_str(), nullptr, 10);
}

// A whole number above 0 is true: "1" gives true, while "yes" parses as 0 and gives false, as does
// an absent name.
bool RouteSection::GetBool(const std::string& name) const { return GetInt(name, 0) > 0; }

double RouteSection::GetScore(double fallback) const {
    auto found = values_.find("score");
    return found == values_.end() ? fallback : std::atof(found->second.c_str());
}

bool RouteControl::Read(const std::string& path) {
    parameters = RouteSection();
    recipients.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    constexpr size_t kPiece = 5000;
    RouteSection* section = nullptr;
    std::string line;
    char c;
    auto take = [&]() {
        size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line.erase(cr);
        if (line == "[Parameters]") {
            section = &parameters;
        } else if (line.rfind("[RCPT", 0) == 0) {
            recipients.emplace_back();
            // emplace_back can move the earlier sections, so the pointer is taken anew here and
            // the old one is not used again.
            section = &recipients.back();
        } else if (!line.empty() && line[0] == '[') {
            // Pairs under a header of another kind are dropped until the next known header.
            section = nullptr;
        } else if (section) {
            size_t equals = line.find('=');
            if (equals != std::string::npos) section->Set(line.substr(0, equals), line.substr(equals + 1));
        }
        line.clear();
    };
    while (in.get(c)) {
        if (c == '\n') {
            take();
            continue;
        }
        line += c;
        // A line that reaches kPiece bytes is taken as it stands, and what follows is parsed as a
        // line of its own.
        if (line.size() >= kPiece) take();
    }
    if (!line.empty()) take();
    return true;
}

bool RouteControl::Write(const std::string& path) const {
    const std::string temp = path + ".new";
    {
        // The inner block closes the stream before the rename below. A failed write removes the
        // temporary file and leaves the old control file in place.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        auto section = [&out](const RouteSection& values) {
            for (const auto& [name, value] : values.Values()) out << name << '=' << value << "\r\n";
        };
        out << "[Parameters]\r\n";
        section(parameters);
        for (size_t i = 0; i < recipients.size(); ++i) {
            out << "[RCPT" << i << "]\r\n";
            section(recipients[i]);
        }
        out.flush();
        if (!out) {
            std::error_code error;
            std::filesystem::remove(temp, error);
            return false;
        }
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::set<std::string> RouteControl::RedirectsDone() const {
    std::set<std::string> done;
    std::string list = parameters.GetString(kRedirectsDoneKey);
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        // Skips empty entries: "a,,b" yields a and b, because the second comma is found at start
        // itself.
        if (comma > start) done.insert(list.substr(start, comma - start));
        start = comma + 1;
    }
    return done;
}

void RouteControl::AddRedirectDone(const std::string& address) {
    std::string list = parameters.GetString(kRedirectsDoneKey);
    parameters.Set(kRedirectsDoneKey, list.empty() ? address : list + "," + address);
}
