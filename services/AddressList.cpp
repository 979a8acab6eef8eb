/*
 * Splits a list in one pass, with a flag that tells whether a comma separates.
 */
#include "services/AddressList.h"

std::vector<std::string> SplitAddressList(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            parts.push_back(part);
            part.clear();
        } else if (c != ' ' && c != '\t') {
            part += c;
        }
    }
    // Runs even for empty text, which gives one empty part.
    parts.push_back(part);
    return parts;
}
