#pragma once
// The reports page: one statistics chart with its options form. It also
// answers the chart script's own request for the chart data, from the copy
// the page request left in the browser session.
#include "services/XMLDataClass.h"
#include "webpages/ReportsBase.h"

class CReports : public CReportsBase, public CXMLDataClass {
public:
    CReports(CISAPIData& request, CSmtpDB& db);
    ~CReports() override;
    // Null without a database connection.
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;
    void AddOptionsForm();

    void AddDomainField(const std::string& label);
    void AddSummaryField(const std::string& label);
    void AddMaxLinesField();
    void AddDateRangeField();

private:
    // Sets the current FORM_FIELD's attribute.
    void SetFieldAttribute(const char* name, const char* value);
    void RunChartKind();
    // The cursor on "chart" with none of its children selected, so that
    // what is added next goes after its last child.
    void AtEndOfChart();
    std::string SessionId() const;
};
