/*
 * Reads the text held in an OLE compound document's two property-set streams through libgsf.
 * ExtractOleProperties opens the file, then has ReadSet load each stream into a metadata object.
 * From the first set it looks up the summary names one by one; from the second it gathers the
 * names outside libgsf's own namespaces and sorts them. Text values are appended straight to the
 * caller's string, with no separator. A missing stream is no failure: the answer is still true
 * once the file has opened as OLE.
 */
#include "textextract/TextExtract.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace textextract {
namespace {

// The summary properties 2 to 19 in their identifier order, by libgsf's names.
const char* const kSummaryNames[] = {
    GSF_META_NAME_TITLE,         GSF_META_NAME_SUBJECT,        GSF_META_NAME_CREATOR,
    GSF_META_NAME_KEYWORDS,      GSF_META_NAME_DESCRIPTION,    GSF_META_NAME_TEMPLATE,
    GSF_META_NAME_LAST_SAVED_BY, GSF_META_NAME_REVISION_COUNT, GSF_META_NAME_EDITING_DURATION,
    GSF_META_NAME_LAST_PRINTED,  GSF_META_NAME_DATE_CREATED,   GSF_META_NAME_DATE_MODIFIED,
    GSF_META_NAME_PAGE_COUNT,    GSF_META_NAME_WORD_COUNT,     GSF_META_NAME_CHARACTER_COUNT,
    GSF_META_NAME_THUMBNAIL,     GSF_META_NAME_GENERATOR,      GSF_META_NAME_SECURITY,
};

// libgsf's own names carry a namespace; user-defined names are kept as written.
bool IsBuiltInName(const char* name) {
    // Only the prefix's own length is compared: "dc:title" counts as built in, a user's "dcount"
    // does not.
    for (const char* prefix : {"dc:", "gsf:", "meta:", "msole:"})
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

// Only text values add anything: numbers, dates and lists do not.
void AppendPropertyValue(GsfDocProp* prop, std::string& out) {
    // A summary name the set does not hold arrives here as a null property and adds nothing.
    const GValue* value = prop ? gsf_doc_prop_get_val(prop) : nullptr;
    if (value && G_VALUE_HOLDS_STRING(value)) {
        if (const char* text = g_value_get_string(value)) out += text;
    }
}

// Null when the stream is absent. A read error is dropped and the set is returned with whatever it
// holds by then, so a damaged stream can still give text. The caller owns the returned reference
// and must release it.
GsfDocMetaData* ReadSet(GsfInfile* ole, const char* stream) {
    GsfInput* in = gsf_infile_child_by_name(ole, stream);
    if (!in) return nullptr;
    GsfDocMetaData* meta = gsf_doc_meta_data_new();
    if (GError* err = gsf_doc_meta_data_read_from_msole(meta, in)) g_error_free(err);
    g_object_unref(in);
    return meta;
}

} // namespace

bool ExtractOleProperties(const char* path, std::string& out) {
    gsf_init();
    GError* err = nullptr;
    GsfInput* file = gsf_input_stdio_new(path, &err);
    if (!file) {
        if (err) g_error_free(err);
        return false;
    }
    GsfInfile* ole = gsf_infile_msole_new(file, &err);
    // Released before the check, so that the failed and the successful open both let go of it.
    g_object_unref(file);
    if (!ole) {
        if (err) g_error_free(err);
        return false;
    }
    if (GsfDocMetaData* summary = ReadSet(ole, "\005SummaryInformation")) {
        for (const char* name : kSummaryNames) AppendPropertyValue(gsf_doc_meta_data_lookup(summary, name), out);
        g_object_unref(summary);
    }
    if (GsfDocMetaData* document = ReadSet(ole, "\005DocumentSummaryInformation")) {
        // libgsf keeps the set in a hash table: sort the names so the text
        // comes out the same every time.
        std::vector<GsfDocProp*> user;
        // The list borrows the properties: the metadata object still owns them, so it may be
        // released only after the last loop over them.
        gsf_doc_meta_data_foreach(
            document,
            [](gpointer name, gpointer prop, gpointer list) {
                if (!IsBuiltInName(static_cast<const char*>(name)))
                    static_cast<std::vector<GsfDocProp*>*>(list)->push_back(static_cast<GsfDocProp*>(prop));
            },
            &user);
        std::sort(user.begin(), user.end(), [](GsfDocProp* a, GsfDocProp* b) {
            return std::strcmp(gsf_doc_prop_get_name(a), gsf_doc_prop_get_name(b)) < 0;
        });
        for (GsfDocProp* prop : user) {
            // The name is added even when the value is no text: "Client" with the text "North"
            // gives "ClientNorth", with a number just "Client".
            out += gsf_doc_prop_get_name(prop);
            AppendPropertyValue(prop, out);
        }
        g_object_unref(document);
    }
    g_object_unref(ole);
    return true;
}

} // namespace textextract
