/*
 * Answers a reports page request by building one chart document and appending the options form
 * that belongs to it. HandleRequest reads the parameters first, then either returns a chart
 * document stored earlier or runs the report picked from a table by type. The inherited report
 * methods and the form code write into the same XML document, so each step depends on where the
 * previous one left the cursor. A page request that asks for results leaves the finished text in
 * the browser session, and a later chart request without results takes it from there.
 */
#include "webpages/ReportsPage.h"

#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "services/MaintenanceClock.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"

#include <strings.h>

#include <cstring>
#include <functional>
#include <new>

namespace {

constexpr int kTextAllDomains = 1634;
constexpr int kTextDomain = 1652;
constexpr int kTextSummary = 1653;
constexpr int kTextMaxLines = 1654;
constexpr int kTextHour = 1290;
constexpr int kTextDay = 1194;
constexpr int kTextMonth = 1331;

// The base class keeps this as a reference, so the clock has to outlive the page object. The
// system clock stands in when the program has no services or no clock among them.
const IMaintenanceClock& ClockOf(CISAPIData& request) {
    const Services* services = request.ProgramServices();
    return services && services->clock ? *services->clock : SystemMaintenanceClock();
}

struct ChartKind {
    const char* type;
    const char* file;
    std::function<void(CReportsBase&)> run;
};

// The file decides more than the chart's look: HandleRequest compares it with "Bar2D.swf" for the
// label step, and AddOptionsForm looks for "line" in its lowered form to choose the rows. A new
// kind therefore needs a file name that passes the right tests.
const ChartKind kKinds[] = {
    {"Inbound", "Line.swf", [](CReportsBase& r) { r.InboundReport(); }},
    {"Outbound", "Line.swf", [](CReportsBase& r) { r.OutboundReport(); }},
    {"InVsOut", "MSLine.swf", [](CReportsBase& r) { r.InVsOutReport(); }},
    {"GoodVsJunk", "MSLine.swf", [](CReportsBase& r) { r.GoodVsJunkReport(); }},
    {"Bandwidth", "Line.swf", [](CReportsBase& r) { r.BandwidthReport(); }},
    {"Recipients", "Bar2D.swf", [](CReportsBase& r) { r.RecipientsReport(); }},
    {"RecipientsSize", "Bar2D.swf", [](CReportsBase& r) { r.SizeReport(true); }},
    {"Senders", "Bar2D.swf", [](CReportsBase& r) { r.SendersReport(); }},
    {"SendersSize", "Bar2D.swf", [](CReportsBase& r) { r.SizeReport(false); }},
    {"JunkSpam", "MSLine.swf", [](CReportsBase& r) { r.JunkSpamReport(); }},
    {"SpamDomains", "Bar2D.swf", [](CReportsBase& r) { r.SpamDomainsReport(); }},
    {"SpamRecipients", "Bar2D.swf", [](CReportsBase& r) { r.SpamRecipientsReport(); }},
    {"InVirus", "Line.swf", [](CReportsBase& r) { r.VirusReport(true); }},
    {"InVirusName", "Bar2D.swf", [](CReportsBase& r) { r.VirusNamesReport(true); }},
    {"OutVirus", "Line.swf", [](CReportsBase& r) { r.VirusReport(false); }},
    {"OutVirusName", "Bar2D.swf", [](CReportsBase& r) { r.VirusNamesReport(false); }},
};

} // namespace

// CReportsBase is constructed before CXMLDataClass, so its arguments come from the parameter and
// not from m_request, which is not set yet.
CReports::CReports(CISAPIData& request, CSmtpDB& db)
    : CReportsBase(db, request.Document(), request.Browser().language, ClockOf(request)), CXMLDataClass(request) {}

CReports::~CReports() = default;

// Null also when the allocation fails, because of the nothrow form.
CXMLDataClass* CReports::CreateInstance(CISAPIData& request) {
    CSmtpDB* db = request.Database();
    if (!db) return nullptr;
    return new (std::nothrow) CReports(request, *db);
}

std::string CReports::SessionId() const { return m_request.Browser().id; }

// Parsing again puts the cursor back at the document's start, from where "chart" is found and
// entered.
void CReports::AtEndOfChart() {
    m_doc.Parse();
    m_doc.FindElement("chart");
    m_doc.EnterElement();
}

int CReports::HandleRequest(PageDescriptor& page) {
    // Must stay first: it throws when the caller has no right to the report, before a stored chart
    // is served or a statement is run.
    ReadParameters(m_request, *this);
    const Services* services = m_request.ProgramServices();
    CSessionMap* sessions = services ? services->sessions : nullptr;

    if (m_chart) {
        if (HttpResponse* response = m_request.Response()) SetField(response->pragma, "public");
        page.kind = kPageXml;
        const std::string& cached = m_request.Browser().reportData;
        // A chart request that asks for results skips the stored copy and builds a new chart.
        if (!m_results && !cached.empty()) {
            m_doc.SetDocument(cached);
            // Served once: the next chart request without results is built afresh.
            if (sessions) sessions->SetReportData(SessionId(), std::string());
            // Both copies are emptied, the session map's and this request's own. It has to follow
            // SetDocument, because cached refers to this very string.
            m_request.Browser().reportData.clear();
            return 0;
        }
    }

    m_doc.SetDocument("<chart></chart>");
    m_doc.FindElement("chart");
    RunChartKind();

    AtEndOfChart();
    m_doc.AddElement("ChartType", m_chartFile);
    // The cursor is on ChartType after the addition, so it is moved back to "chart" for the label
    // step to land there.
    m_doc.Parse();
    m_doc.FindElement("chart");
    const bool bars = m_chartFile == "Bar2D.swf";
    if (m_dashboard && !bars)
        m_doc.SetAttribute("labelStep", "2");
    else
        m_doc.SetAttributeInt("labelStep", m_pointCount / 24);

    AddOptionsForm();

    // The text is taken after the options form is added, so the stored copy holds the form too.
    if (m_results && !m_chart && sessions) {
        const std::string text = m_doc.GetDocumentText();
        sessions->SetReportData(SessionId(), text);
        m_request.Browser().reportData = text;
    }
    return 0;
}

void CReports::RunChartKind() {
    for (const ChartKind& kind : kKinds) {
        if (m_type == kind.type) {
            m_chartFile = kind.file;
            kind.run(*this);
            return;
        }
    }
    // An unknown or empty type gets the inbound line chart. m_type stays as it was, so the form
    // shows the rows of an ordinary line chart.
    m_chartFile = "Line.swf";
    InboundReport();
}

void CReports::SetFieldAttribute(const char* name, const char* value) { m_doc.SetAttribute(name, value); }

void CReports::AddOptionsForm() {
    CStr lowered = m_chartFile;
    lowered.MakeLower();
    const bool isLine = lowered.find("line") != std::string::npos;

    AtEndOfChart();
    m_doc.AddElement("REPORT");
    m_doc.EnterElement();
    m_doc.AddElement("OPTIONS");
    m_doc.EnterElement();

    m_doc.AddElement("ROW");
    m_doc.EnterElement();
    // The bandwidth form has no domain field; its summary field takes that place in the first row
    // instead of a row of its own.
    if (m_type == "Bandwidth") {
        AddSummaryField("Summary:");
        AddDateRangeField();
        SetFieldAttribute("ROWSPAN", "3");
    } else {
        AddDomainField(GetLanguageText(kTextDomain));
        AddDateRangeField();
        // The date range spans every row of the form. A line chart has four: domain, summary,
        // maximum lines and filler. Bars have two, domain and filler; bandwidth has three, as its
        // summary shares the first row.
        SetFieldAttribute("ROWSPAN", isLine ? "4" : "2");
    }
    m_doc.LeaveElement();

    if (isLine) {
        if (m_type != "Bandwidth") {
            m_doc.AddElement("ROW");
            m_doc.EnterElement();
            AddSummaryField(GetLanguageText(kTextSummary));
            m_doc.LeaveElement();
        }
        m_doc.AddElement("ROW");
        m_doc.EnterElement();
        AddMaxLinesField();
        m_doc.LeaveElement();
    }

    m_doc.AddElement("ROW");
    m_doc.EnterElement();
    m_doc.AddElement("FORM_FIELD");
    SetFieldAttribute("TYPE", "NONE");
    SetFieldAttribute("COLSPAN", "2");
    SetFieldAttribute("HEIGHT", "100%");
    // Leaves the ROW: the filler FORM_FIELD was never entered, so it needs no leave of its own.
    m_doc.LeaveElement();

    m_doc.LeaveElement(); // OPTIONS
    m_doc.LeaveElement(); // REPORT
}

// Each field is appended after the current ROW's last field and stays the
// current element, so that the caller can add attributes.
void CReports::AddDomainField(const std::string& label) {
    m_doc.AddElement("FORM_FIELD");
    SetFieldAttribute("TYPE", "SELECT");
    SetFieldAttribute("NAME", "DOMAIN");
    m_doc.EnterElement();
    m_doc.AddElement("LABLE", label);
    // The choice of all domains, value 0, is offered to global administrators only.
    if (m_request.User().isGlobalAdmin) {
        m_doc.AddElement("OPTION", GetLanguageText(kTextAllDomains));
        m_doc.SetAttribute("VALUE", "0");
    }
    // Back on the FORM_FIELD itself, so an attribute set by the caller goes there and not on the
    // last child.
    m_doc.LeaveElement();
}

void CReports::AddSummaryField(const std::string& label) {
    m_doc.AddElement("FORM_FIELD");
    SetFieldAttribute("TYPE", "SELECT");
    SetFieldAttribute("NAME", "SUMMARY_PERIOD_SEL");
    m_doc.EnterElement();
    m_doc.AddElement("LABLE", label);
    const struct {
        int text;
        const char* value;
    } options[] = {{kTextHour, "0"}, {kTextDay, "1"}, {kTextMonth, "2"}};
    for (const auto& option : options) {
        m_doc.AddElement("OPTION", GetLanguageText(option.text));
        m_doc.SetAttribute("VALUE", option.value);
        // The first option is marked whatever the current summary is.
        if (option.text == kTextHour) m_doc.SetAttribute("SELECTED", "1");
    }
    m_doc.LeaveElement();
}

void CReports::AddMaxLinesField() {
    m_doc.AddElement("FORM_FIELD");
    SetFieldAttribute("TYPE", "INPUT");
    SetFieldAttribute("NAME", "MAX_LINES");
    SetFieldAttribute("SIZE", "4");
    SetFieldAttribute("MAXLENGTH", "4");
    m_doc.EnterElement();
    m_doc.AddElement("LABLE", GetLanguageText(kTextMaxLines));
    // Shows the limit in force, 250 unless the request changed it.
    m_doc.AddElementInt("VALUE", m_maxLines);
    m_doc.LeaveElement();
}

// Has no children, so the cursor is already on the field when the caller adds ROWSPAN.
void CReports::AddDateRangeField() {
    m_doc.AddElement("FORM_FIELD");
    SetFieldAttribute("TYPE", "DATE_RANGE");
}
