<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Reports": its pages by the caller's rights. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Reports$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <ul class="qm-landing" id="qm-landing">
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">reports</xsl:with-param><xsl:with-param name="level">admin</xsl:with-param><xsl:with-param name="text">[$Reports$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">report_schdeuled_overview</xsl:with-param><xsl:with-param name="level">admin</xsl:with-param><xsl:with-param name="text">[$Scheduled reports$]</xsl:with-param></xsl:call-template>
    </ul>
  </xsl:template>
</xsl:stylesheet>
