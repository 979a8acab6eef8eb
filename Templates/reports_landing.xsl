<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Reports": its pages by the caller's rights,
     each with what it is for. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Reports$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-landing-list">
      <xsl:with-param name="pages">
        <page view="reports" level="admin" text="[$Reports$]" about="[$Charts of the mail traffic: messages, junk mail, viruses and bandwidth.$]"/>
        <page view="report_schdeuled_overview" level="global" text="[$Scheduled reports$]" about="[$An overview of the traffic mailed to the administrators every day.$]"/>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
